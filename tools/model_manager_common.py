"""The package work shared by the package-manager scripts that mellorin_server runs.

Packages are the "packages" entries of the model contracts in the model_specs folder beside this
script's tools folder. A package's files are downloaded from its model repository over HTTPS (resumed
with Range requests when a connection drops), checked against the sizes and SHA-256 checksums the
repository publishes, staged under <models root>/.mellorin-staging/<id>/ and moved into the package's
target folder only when every file is complete. A stopped or failed download keeps what it staged, so
that the next install of the package resumes from it; clean-partial removes it. A small manifest beside the files records what was
installed, for the installed inventory and the update check.

The repository base address is https://huggingface.co unless MELLORIN_MODEL_REPOSITORY names another
(an https address); the standard SSL_CERT_FILE variable names extra certificate authorities.

Standard library only: the scripts run under whatever python3 the machine has.
"""
import argparse
import hashlib
import http.client
import json
import os
import pathlib
import shutil
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

REPOSITORY_VARIABLE = "MELLORIN_MODEL_REPOSITORY"
DEFAULT_REPOSITORY = "https://huggingface.co"
STAGING_FOLDER = ".mellorin-staging"
PROGRESS_PREFIX = "MELLORIN_PROGRESS "
BLOCK_BYTES = 1 << 16
DOWNLOAD_ATTEMPTS = 5
RETRY_PAUSE_S = 0.5
NETWORK_TIMEOUT_S = 30
PROGRESS_INTERVAL_S = 0.25

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_CANCELLED = 3


class PackageError(Exception):
    """A failure reported to the server as the last log line, with the script's exit status."""

    def __init__(self, message, exit_code=EXIT_FAILED):
        super().__init__(message)
        self.exit_code = exit_code


class AccessDenied(PackageError):
    """The repository wants a login (a gated repository)."""


class ArgumentParser(argparse.ArgumentParser):
    """Command-line faults become the last log line and exit status 2, like every other fault."""

    def error(self, message):
        raise PackageError("usage error: " + message, EXIT_USAGE)


class Cancelled(PackageError):
    def __init__(self):
        super().__init__("Download stopped; its staging files are kept to resume the next install", EXIT_CANCELLED)


def resources_root():
    return pathlib.Path(__file__).resolve().parent.parent


def relative_inside(text, what):
    """A relative path that cannot leave the folder it is joined onto."""
    path = pathlib.PurePosixPath(str(text).replace("\\", "/"))
    if not str(text) or path.is_absolute() or any(part in ("..", "") for part in path.parts) or ":" in str(text):
        raise PackageError("%s is not a plain relative path: %s" % (what, text))
    return pathlib.Path(*path.parts)


class Package:
    def __init__(self, entry, default_download):
        self.id = entry["id"]
        self.precision = entry.get("precision", "")
        self.target_directory = relative_inside(entry["target_directory"], "target directory")
        self.files = [str(name) for name in entry["files"]]
        self.download = entry.get("download", default_download) or {}
        self.strip_prefix = self.download.get("strip_prefix", entry.get("strip_prefix", ""))
        self.siblings = []  # every package of the same contract, this one included

    def stored_name(self, repository_path):
        """Where a repository file lands inside the target folder."""
        name = repository_path
        prefix = self.strip_prefix.rstrip("/") + "/" if self.strip_prefix else ""
        if prefix and name.startswith(prefix):
            name = name[len(prefix):]
        return relative_inside(name, "package file")

    def target(self, models_root):
        return pathlib.Path(models_root) / self.target_directory

    def manifest_path(self, models_root):
        return self.target(models_root) / (".mellorin-package-%s.json" % self.id)

    def installed_files(self, models_root):
        target = self.target(models_root)
        return [target / self.stored_name(name) for name in self.files]

    def is_installed(self, models_root):
        return all(path.is_file() for path in self.installed_files(models_root))

    def local_size(self, models_root):
        return sum(path.stat().st_size for path in self.installed_files(models_root))


def load_catalogue(root=None):
    """Every package of every contract, in file order; the first of a repeated id wins."""
    packages = {}
    specs = (root or resources_root()) / "model_specs"
    for contract_path in sorted(specs.glob("*.json")):
        try:
            contract = json.loads(contract_path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise PackageError("cannot read model contract %s: %s" % (contract_path.name, error))
        default_download = (contract.get("package_defaults") or {}).get("download")
        family = []
        for entry in contract.get("packages") or []:
            package = Package(entry, default_download)
            family.append(package)
            packages.setdefault(package.id, package)
        for package in family:
            package.siblings = family
    return packages


def find_package(package_id, root=None):
    # An id that starts with "-" would read as an option wherever it is passed on.
    if package_id.startswith("-"):
        raise PackageError("invalid model package id: %s" % package_id, EXIT_USAGE)
    package = load_catalogue(root).get(package_id)
    if package is None:
        raise PackageError("unknown model package: %s" % package_id, EXIT_USAGE)
    return package


def repository_base():
    base = os.environ.get(REPOSITORY_VARIABLE, DEFAULT_REPOSITORY).rstrip("/")
    if urllib.parse.urlsplit(base).scheme != "https":
        raise PackageError("%s must be an https address: %s" % (REPOSITORY_VARIABLE, base))
    return base


class HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Repositories redirect downloads to their file hosts; never follow one to plain http."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme != "https":
            raise PackageError("refusing a redirect to a non-https address: %s" % newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


OPENER = urllib.request.build_opener(HttpsOnlyRedirects())


def quote_path(path):
    return urllib.parse.quote(path, safe="/")


def repository_url(download, *parts):
    """<base>/<repo>/<parts...> with every part quoted."""
    return "/".join([repository_base(), quote_path(download["repo"])] + [quote_path(part) for part in parts])


def open_url(url, headers=None):
    request = urllib.request.Request(url, headers=dict(headers or {}, **{"User-Agent": "mellorin-model-manager"}))
    try:
        return OPENER.open(request, timeout=NETWORK_TIMEOUT_S)
    except urllib.error.HTTPError as error:
        if error.code in (401, 403):
            raise AccessDenied("the repository requires an access token or accepted terms: %s" % url)
        raise


def repository_files(download):
    """Path -> (size, sha256 or None) of the repository's files; None when it publishes no listing."""
    url = "%s/api/models/%s/tree/%s?recursive=true" % (
        repository_base(), quote_path(download["repo"]), quote_path(download.get("revision", "main")))
    try:
        with open_url(url) as answer:
            entries = json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as error:
        if error.code == 404:
            return None
        raise PackageError("repository listing failed with HTTP %d: %s" % (error.code, url))
    except (OSError, ValueError, http.client.HTTPException) as error:
        raise PackageError("repository listing failed: %s" % error)
    files = {}
    for entry in entries if isinstance(entries, list) else []:
        if not isinstance(entry, dict) or entry.get("type", "file") != "file" or "path" not in entry:
            continue
        lfs = entry.get("lfs") if isinstance(entry.get("lfs"), dict) else {}
        size = lfs.get("size", entry.get("size"))
        files[entry["path"]] = (int(size) if size is not None else None, lfs.get("oid"))
    return files


class Progress:
    """Writes progress lines for the server when asked to, at most a few per second."""

    def __init__(self, enabled, total):
        self.enabled = enabled
        self.total = total
        self.downloaded = 0
        self.last_write = 0.0

    def advance(self, count, name, force=False):
        self.downloaded += count
        now = time.monotonic()
        if self.enabled and (force or now - self.last_write >= PROGRESS_INTERVAL_S):
            self.last_write = now
            print("%sdownloaded=%d total=%d file=%s" % (PROGRESS_PREFIX, self.downloaded, self.total,
                                                        urllib.parse.quote(name)), flush=True)


def check_cancel(cancel_file):
    if cancel_file and os.path.isfile(cancel_file):
        raise Cancelled()


def announced_length(answer):
    """The Content-Length of an answer, or None when it gives none (a chunked body) or an unreadable one."""
    try:
        length = int(answer.headers.get("Content-Length", ""))
    except ValueError:
        return None
    return length if length >= 0 else None


def download_file(url, staged, expected_size, progress, name, cancel_file):
    """Fetches url into staged, resuming with Range from what an earlier run or a dropped connection left."""
    staged.parent.mkdir(parents=True, exist_ok=True)
    have = staged.stat().st_size if staged.exists() else 0
    if expected_size is not None and have > expected_size:
        staged.unlink()  # longer than the file: not a part of it
        have = 0
    progress.advance(have, name)
    failures = 0
    while True:
        check_cancel(cancel_file)
        if expected_size is not None and have == expected_size:
            return
        headers = {"Range": "bytes=%d-" % have} if have else {}
        try:
            with open_url(url, headers) as answer:
                if have and answer.status != 206:
                    progress.advance(-have, name)  # the server sends the whole file again
                    have = 0
                announced = announced_length(answer)
                received = 0
                with open(staged, "ab" if have else "wb") as out:
                    while True:
                        check_cancel(cancel_file)
                        block = answer.read(BLOCK_BYTES)
                        if not block:
                            break
                        out.write(block)
                        have += len(block)
                        received += len(block)
                        progress.advance(len(block), name)
                # http.client ends a body that a closed connection cut short as if it were whole; without a
                # listing the announced length is the only sign, and a short file must be resumed, not installed.
                if announced is not None and received < announced:
                    raise ConnectionError("connection closed after %d of %d bytes" % (received, announced))
            if expected_size is None or have >= expected_size:
                return
            raise ConnectionError("connection closed after %d bytes" % have)
        except urllib.error.HTTPError as error:
            if error.code == 416 and expected_size is not None and have == expected_size:
                return
            raise PackageError("download of %s failed with HTTP %d" % (name, error.code))
        except (OSError, http.client.HTTPException) as error:
            failures += 1
            if failures >= DOWNLOAD_ATTEMPTS:
                raise PackageError("download of %s failed: %s" % (name, error))
            print("connection lost during %s (%s); resuming at byte %d" % (name, error, have), flush=True)
            time.sleep(RETRY_PAUSE_S)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def staging_folder(models_root, package_id):
    return pathlib.Path(models_root) / STAGING_FOLDER / package_id


def linked_folder(models_root, path):
    """The first folder between the models folder and path (both excluded) that is a symbolic link,
    or None. Deleting through such a folder would delete whatever it points to, outside the models
    folder."""
    root = pathlib.Path(models_root)
    current = root
    for part in pathlib.Path(path).relative_to(root).parts[:-1]:
        current = current / part
        if current.is_symlink():
            return current
    return None


def remove_staging(models_root, package_id):
    folder = staging_folder(models_root, package_id)
    existed = folder.exists() or folder.is_symlink()
    # A link in place of a staging folder is removed as a link: what it points to is not ours.
    if folder.parent.is_symlink():
        folder.parent.unlink()
        return existed
    if folder.is_symlink():
        folder.unlink()
    else:
        shutil.rmtree(folder, ignore_errors=True)  # never follows the links it finds inside
    try:
        folder.parent.rmdir()  # only when no other package is staging
    except OSError:
        pass
    return existed


def commit(package, models_root, staged_files, records, source):
    """Moves complete staged files into the target folder and writes the manifest."""
    target = package.target(models_root)
    for staged, stored in staged_files:
        destination = target / stored
        destination.parent.mkdir(parents=True, exist_ok=True)
        os.replace(staged, destination)
    manifest = {"id": package.id, "source": source, "files": records, "installed_at": int(time.time())}
    package.manifest_path(models_root).write_text(json.dumps(manifest, indent=1), encoding="utf-8")


def stage_from_repository(package, models_root, show_progress, cancel_file):
    download = package.download
    listing = repository_files(download)
    sizes = [listing.get(name, (None, None))[0] if listing is not None else None for name in package.files]
    progress = Progress(show_progress, sum(size or 0 for size in sizes))
    staging = staging_folder(models_root, package.id)
    staged_files, records = [], []
    for name, size in zip(package.files, sizes):
        checksum = listing.get(name, (None, None))[1] if listing is not None else None
        stored = package.stored_name(name)
        staged = staging / (str(stored) + ".part")
        url = repository_url(download, "resolve", download.get("revision", "main"), name)
        # A part kept from an earlier run may belong to an older version of the file: when the whole
        # does not check out, it is fetched once more from the start.
        resumed = staged.exists() and staged.stat().st_size > 0
        while True:
            download_file(url, staged, size, progress, name, cancel_file)
            actual_size = staged.stat().st_size
            actual_checksum = sha256_of(staged)
            if size is not None and actual_size != size:
                fault = "size mismatch for %s: expected %d bytes, got %d" % (name, size, actual_size)
            elif checksum and actual_checksum != checksum:
                fault = "checksum mismatch for %s: expected %s, got %s" % (name, checksum, actual_checksum)
            else:
                break
            # A faulty file is never kept for a resume.
            staged.unlink()
            progress.advance(-actual_size, name)
            if not resumed:
                raise PackageError(fault)
            resumed = False
        staged_files.append((staged, stored))
        records.append({"path": name, "size": actual_size, "sha256": actual_checksum})
    progress.advance(0, package.files[-1], force=True)
    source = {"repo": download["repo"], "revision": download.get("revision", "main")}
    return staged_files, records, source


def stage_from_folder(package, models_root, folder, cancel_file):
    staging = staging_folder(models_root, package.id)
    staged_files, records = [], []
    for name in package.files:
        check_cancel(cancel_file)
        source = pathlib.Path(folder) / relative_inside(name, "package file")
        if not source.is_file():
            raise PackageError("package file not found: %s" % source)
        stored = package.stored_name(name)
        staged = staging / (str(stored) + ".part")
        staged.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, staged)
        staged_files.append((staged, stored))
        records.append({"path": name, "size": staged.stat().st_size, "sha256": sha256_of(staged)})
    return staged_files, records, {"folder": str(folder)}


def install(package, models_root, overwrite, show_progress=False, cancel_file=None, source_folder=None):
    """Installs the package; returns the closing log line. The staging files of a download outlive a
    stop or a failure, for the next install to resume from; copies from a folder start afresh."""
    if package.is_installed(models_root) and not overwrite:
        return "Package %s is already installed in %s" % (package.id, package.target(models_root))
    kind = package.download.get("kind")
    resumable = source_folder is None and kind == "huggingface_snapshot"
    if not resumable:
        remove_staging(models_root, package.id)
    try:
        if source_folder is not None:
            staged_files, records, source = stage_from_folder(package, models_root, source_folder, cancel_file)
        elif kind == "huggingface_snapshot":
            staged_files, records, source = stage_from_repository(package, models_root, show_progress, cancel_file)
        elif kind == "local_snapshot":
            folder = resources_root() / relative_inside(package.download["path"], "local snapshot path")
            staged_files, records, source = stage_from_folder(package, models_root, folder, cancel_file)
        else:
            reason = package.download.get("reason") or package.download.get("description") or "no download source"
            raise PackageError("package %s cannot be downloaded: %s" % (package.id, reason))
        check_cancel(cancel_file)
        commit(package, models_root, staged_files, records, source)
    except BaseException:
        if not resumable:
            remove_staging(models_root, package.id)
        raise
    remove_staging(models_root, package.id)
    return "Installed %s into %s" % (package.id, package.target(models_root))


def run_main(main):
    """Runs a script body: an error becomes the last log line and the exit status."""
    try:
        message = main()
        if message:
            print(message, flush=True)
        return 0
    except PackageError as error:
        print(str(error), flush=True)
        return error.exit_code
    except (OSError, ValueError, KeyError, TypeError) as error:
        print("model package operation failed: %s" % error, flush=True)
        return EXIT_FAILED
