#!/usr/bin/env python3
"""mellorin's older package installer, for installs that name a variant or a local source.

  model_manager_deprecated.py install ID --models-root ROOT [--overwrite] [--source-dir DIR]
                              [--source-file FILE] [--output-file FILE] [--variant VARIANT]

--variant picks, among the packages of ID's model contract, the one whose precision is VARIANT.
--source-dir takes the package's files from DIR instead of the repository. --source-file installs one
file as the package's first file, or as --output-file, which must lie inside the models root. It
reports no progress and watches no cancel marker; the last output line says what happened.
"""
import os
import pathlib
import shutil
import sys

import model_manager_common as common


def command_line(argv):
    parser = common.ArgumentParser(prog="model_manager_deprecated.py", add_help=False)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=common.ArgumentParser)
    install = commands.add_parser("install", add_help=False)
    install.add_argument("id")
    install.add_argument("--models-root", required=True)
    install.add_argument("--overwrite", action="store_true")
    install.add_argument("--source-dir")
    install.add_argument("--source-file")
    install.add_argument("--output-file")
    install.add_argument("--variant")
    return parser.parse_args(argv)


def choose_variant(package, variant):
    for candidate in package.siblings:
        if candidate.precision == variant:
            return candidate
    raise common.PackageError("package %s has no variant %s" % (package.id, variant))


def install_single_file(package, arguments):
    root = pathlib.Path(arguments.models_root).resolve()
    output = pathlib.Path(arguments.output_file) if arguments.output_file else (
        package.target(root) / package.stored_name(package.files[0]))
    output = output.resolve()
    if root not in output.parents:
        raise common.PackageError("output file must lie inside the models root: %s" % output)
    if output.exists() and not arguments.overwrite:
        return "%s already exists" % output
    output.parent.mkdir(parents=True, exist_ok=True)
    partial = output.with_name(output.name + ".part")
    try:
        shutil.copyfile(arguments.source_file, partial)
        os.replace(partial, output)
    finally:
        if partial.exists():
            partial.unlink()
    return "Installed %s as %s" % (arguments.source_file, output)


def main(argv):
    arguments = command_line(argv)
    package = common.find_package(arguments.id)
    if arguments.variant:
        package = choose_variant(package, arguments.variant)
    if arguments.source_file:
        return install_single_file(package, arguments)
    if arguments.output_file:
        raise common.PackageError("--output-file needs --source-file")
    return common.install(package, arguments.models_root, arguments.overwrite, source_folder=arguments.source_dir)


if __name__ == "__main__":
    sys.exit(common.run_main(lambda: main(sys.argv[1:])))
