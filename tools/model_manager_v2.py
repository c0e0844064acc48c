#!/usr/bin/env python3
"""mellorin's package manager: what mellorin_server runs for the web studio's Models view.

  model_manager_v2.py install ID --models-root ROOT [--progress] [--cancel-file FILE] [--overwrite]
  model_manager_v2.py clean-partial ID --models-root ROOT
  model_manager_v2.py uninstall ID --models-root ROOT
  model_manager_v2.py installed --json --models-root ROOT
  model_manager_v2.py sizes --json --models-root ROOT

install downloads the package into ROOT; with --progress it writes "MELLORIN_PROGRESS downloaded=N
total=N file=NAME" lines, and with --cancel-file it stops between blocks once FILE exists, keeping its
staging files for the next install to resume from (clean-partial removes them). installed and sizes print one JSON array of {"id", "installed", "size_bytes", "state",
"version_state"}, one element per package of the model contracts. The last line of the output of the
other commands says what happened; the exit status is 0 on success.
Environment: MELLORIN_MODEL_REPOSITORY (default https://huggingface.co), SSL_CERT_FILE.
"""
import json
import sys

import model_manager_common as common


def command_line(argv):
    parser = common.ArgumentParser(prog="model_manager_v2.py", add_help=False)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=common.ArgumentParser)
    install = commands.add_parser("install", add_help=False)
    install.add_argument("id")
    install.add_argument("--models-root", required=True)
    install.add_argument("--progress", action="store_true")
    install.add_argument("--cancel-file")
    install.add_argument("--overwrite", action="store_true")
    for name in ("clean-partial", "uninstall"):
        command = commands.add_parser(name, add_help=False)
        command.add_argument("id")
        command.add_argument("--models-root", required=True)
    for name in ("installed", "sizes"):
        command = commands.add_parser(name, add_help=False)
        command.add_argument("--json", action="store_true", required=True)
        command.add_argument("--models-root", required=True)
    return parser.parse_args(argv)


def clean_partial(arguments):
    common.find_package(arguments.id)
    if common.remove_staging(arguments.models_root, arguments.id):
        return "Removed the partial download files of %s" % arguments.id
    return "No partial download files of %s were found" % arguments.id


def uninstall(arguments):
    package = common.find_package(arguments.id)
    root = arguments.models_root
    present = [path for path in package.installed_files(root) if path.exists() or path.is_symlink()]
    manifest = package.manifest_path(root)
    if not present and not manifest.exists():
        raise common.PackageError("model package %s is not installed" % package.id)
    # Precisions of one model may share a file in one folder: it stays while another package that lists
    # it is installed or has its manifest, or removing one precision would break the other.
    shared = set()
    for other in common.load_catalogue().values():
        if other.id != package.id and (other.is_installed(root) or other.manifest_path(root).exists()):
            shared.update(other.installed_files(root))
    present = [path for path in present if path not in shared]
    removed = present + ([manifest] if manifest.exists() else [])
    # Nothing is deleted through a linked folder; a file that is itself a link loses only the link.
    for path in removed:
        link = common.linked_folder(root, path)
        if link is not None:
            raise common.PackageError("refusing to delete through the symbolic link %s" % link)
    for path in removed:
        path.unlink()
    target = package.target(root)
    # Folders the package made are removed once empty, never the models folder itself.
    for path in sorted({p.parent for p in present} | {target}, key=lambda p: len(p.parts), reverse=True):
        while path != target.parent and not path.is_symlink() and path.is_dir() and not any(path.iterdir()):
            path.rmdir()
            path = path.parent
    return "Removed %s from %s" % (package.id, target)


def inventory_entry(package, root, size_bytes=None, state=None, version_state="unknown"):
    installed = package.is_installed(root)
    if size_bytes is None and installed:
        size_bytes = package.local_size(root)
    return {"id": package.id, "installed": installed, "size_bytes": size_bytes,
            "state": state or ("installed" if installed else "pending"), "version_state": version_state}


def installed_inventory(arguments):
    catalogue = common.load_catalogue()
    print(json.dumps([inventory_entry(p, arguments.models_root) for p in catalogue.values()],
                     separators=(",", ":")))


def version_state(package, root, listing):
    """Whether the installed files are those the repository publishes now."""
    try:
        manifest = json.loads(package.manifest_path(root).read_text(encoding="utf-8"))
        installed = {record["path"]: record for record in manifest["files"]}
    except (OSError, ValueError, KeyError, TypeError):
        return "unknown"
    for name in package.files:
        size, checksum = listing.get(name, (None, None))
        record = installed.get(name)
        if record is None or (size is not None and record.get("size") != size) or (
                checksum and record.get("sha256") != checksum):
            return "update_available"
    return "up_to_date"


def package_size(package, root, listings):
    """(size_bytes, state, version_state) of one package; faults go to standard error."""
    kind = package.download.get("kind")
    if kind == "local_snapshot":
        try:
            folder = common.resources_root() / common.relative_inside(package.download["path"], "path")
            return sum((folder / name).stat().st_size for name in package.files), "ok", "unknown"
        except (OSError, common.PackageError) as error:
            print("%s: %s" % (package.id, error), file=sys.stderr)
            return None, "error", "unknown"
    if kind != "huggingface_snapshot":
        return None, "unknown", "unknown"
    key = (package.download["repo"], package.download.get("revision", "main"))
    if key not in listings:
        try:
            listings[key] = common.repository_files(package.download)
        except common.AccessDenied as error:
            listings[key] = error
        except common.PackageError as error:
            print("%s: %s" % (package.id, error), file=sys.stderr)
            listings[key] = error
    listing = listings[key]
    if isinstance(listing, common.AccessDenied):
        return None, "gated", "unknown"
    if listing is None or isinstance(listing, Exception):
        return None, "error", "unknown"
    sizes = [listing.get(name, (None, None))[0] for name in package.files]
    if any(size is None for size in sizes):
        print("%s: the repository does not list every package file" % package.id, file=sys.stderr)
        return None, "error", "unknown"
    return sum(sizes), "ok", version_state(package, root, listing) if package.is_installed(root) else "unknown"


def sizes(arguments):
    root = arguments.models_root
    listings = {}
    entries = []
    for package in common.load_catalogue().values():
        size, state, version = package_size(package, root, listings)
        entries.append(inventory_entry(package, root, size, state, version))
    print(json.dumps(entries, separators=(",", ":")))


def main(argv):
    arguments = command_line(argv)
    if arguments.command == "install":
        package = common.find_package(arguments.id)
        return common.install(package, arguments.models_root, arguments.overwrite, arguments.progress,
                              arguments.cancel_file)
    return {"clean-partial": clean_partial, "uninstall": uninstall, "installed": installed_inventory,
            "sizes": sizes}[arguments.command](arguments)


if __name__ == "__main__":
    sys.exit(common.run_main(lambda: main(sys.argv[1:])))
