#!/usr/bin/python3
"""Every function of the product folders is at most 60 lines long, from the first line of its
signature to its closing brace; the lambdas in a function count with it.

Usage: function_length.py <build folder> <source folder> [--limit N] [--longest N] [FILE ...]

The functions are read by libclang (Debian's python3-clang) with the flags of the build's
compile_commands.json, so a function's extent is the compiler's own: a template's "template" line,
a constructor's initialiser list and out-of-line members included. The sources of the build are
read through their own compile commands, and the headers through the sources that include them.
The files of the other system (-win32.cpp, and the _WIN32 parts of the files that have some) are
read as the Windows build sees them, with the headers of Debian's mingw-w64 cross compiler; a
header that no source includes is read on its own. A lambda outside any function (in the
initialiser of a variable at namespace scope) counts as a function of its own.

Named FILEs are read instead of the product folders (the check's own test reads a fixture that
way). Prints the longest functions and every one over the limit. Exits 1 when one is over it, 2
when the files cannot be read without errors (which could hide a function) or a tool is missing.
"""

import argparse
import glob
import json
import multiprocessing
import os
import shlex
import subprocess
import sys
import tempfile

PRODUCT_FOLDERS = ("platform", "Common", "WebHelper", "ExternalBrowserHelper")
MINGW_CXX = "x86_64-w64-mingw32-g++-posix"
HINT = "scripts/setup.sh --tests installs it"


def Fail(message):
    """Ends the check without a verdict (exit 2): it could not read the functions."""
    print("FAILED: " + message)
    sys.exit(2)


def LoadClang():
    try:
        import clang.cindex
    except ImportError:
        Fail("the Python module clang.cindex is not there (Debian's python3-clang-<N> of the "
             "installed clang; %s)" % HINT)
    try:
        clang.cindex.Index.create()
    except Exception as error:  # the libclang that the module loads is missing
        Fail("libclang cannot be loaded: %s (%s)" % (error, HINT))
    return clang.cindex


def ParseFlags(entry):
    """The flags of one compile command that decide what the parser sees: macros, include
    folders and the language standard; optimisation, warnings and output are left out."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    flags = []
    joined = ("-D", "-U", "-I", "-isystem", "-iquote", "-std=")
    separate = ("-D", "-U", "-I", "-isystem", "-iquote", "-include")
    words = iter(words[1:])
    for word in words:
        if word in separate:
            flags += [word, next(words, "")]
        elif word.startswith(joined):
            flags.append(word)
    return flags


def ProductFiles(source):
    files = []
    for folder in PRODUCT_FOLDERS:
        for directory, _, names in os.walk(os.path.join(source, folder)):
            files += [os.path.join(directory, n) for n in names if n.endswith((".cpp", ".h"))]
    return sorted(files)


def IsWindowsFile(path):
    if path.endswith("-win32.cpp"):
        return True
    with open(path, encoding="utf-8", errors="replace") as stream:
        return "_WIN32" in stream.read()


class WindowsFlags:
    """What the mingw-w64 cross build sees: its target, the C and C++ headers of Debian's mingw
    g++ in its own order after clang's built-in ones, and of the libraries on /usr/include only
    Boost, OpenSSL and ICU (a folder of links to them), as the Windows build does."""

    def __init__(self, cindex, work):
        self.cindex = cindex
        self.work = work
        self.flags = None

    def get(self):
        if self.flags is None:
            self.flags = self.make()
        return self.flags

    def make(self):
        try:
            verbose = subprocess.run([MINGW_CXX, "-E", "-x", "c++", "-", "-v"], input="",
                                     capture_output=True, text=True, check=True).stderr
        except (OSError, subprocess.CalledProcessError) as error:
            Fail("%s cannot tell its header folders (%s): the Windows files are read with the "
                 "headers of Debian's g++-mingw-w64-x86-64-posix (%s)" % (MINGW_CXX, error, HINT))
        lines = verbose.splitlines()
        start = lines.index("#include <...> search starts here:") + 1
        end = lines.index("End of search list.")
        folders = [os.path.realpath(line.strip()) for line in lines[start:end]]
        libraries = os.path.join(self.work, "include")
        # Debian keeps a library's configuration headers in the multiarch folder beside it.
        for name in ("boost", "openssl", "unicode"):
            os.makedirs(os.path.join(libraries, name))
            for folder in glob.glob("/usr/include/" + name) + glob.glob("/usr/include/*/" + name):
                for entry in os.listdir(folder):
                    link = os.path.join(libraries, name, entry)
                    if not os.path.lexists(link):
                        os.symlink(os.path.join(folder, entry), link)
        flags = ["--target=x86_64-w64-mingw32", "-nostdinc", "-nostdinc++",
                 "-isystem", self.builtinHeaders()]
        for folder in folders + [libraries]:
            flags += ["-isystem", folder]
        return flags

    def builtinHeaders(self):
        """clang's own headers (stddef.h, the intrinsics), where this libclang finds them."""
        probe = os.path.join(self.work, "probe.cpp")
        with open(probe, "w") as stream:
            stream.write("#include <stddef.h>\n")
        unit = self.cindex.Index.create().parse(probe, args=["-x", "c++"])
        for include in unit.get_includes():
            if include.include.name.endswith("/stddef.h") and "/clang/" in include.include.name:
                return os.path.dirname(include.include.name)
        Fail("libclang does not find its own headers (stddef.h)")


class Reader:
    """Reads one file (with the headers it includes) and keeps the functions of the wanted files
    that it sees, and the errors of the parse."""

    def __init__(self, cindex, wanted, source):
        kinds = cindex.CursorKind
        self.functionKinds = {kinds.FUNCTION_DECL, kinds.CXX_METHOD, kinds.CONSTRUCTOR,
                              kinds.DESTRUCTOR, kinds.CONVERSION_FUNCTION,
                              kinds.FUNCTION_TEMPLATE}
        self.memberKinds = {kinds.CXX_METHOD, kinds.CONSTRUCTOR, kinds.DESTRUCTOR,
                            kinds.CONVERSION_FUNCTION}
        self.lambdaKind = kinds.LAMBDA_EXPR
        self.cindex = cindex
        self.index = cindex.Index.create()
        self.wanted = wanted
        self.source = source

    def read(self, path, flags):
        """(functions, files seen, errors): functions maps (file, first line, name) to lines."""
        self.functions, self.seen = {}, set()
        language = ["-x", "c++-header" if path.endswith(".h") else "c++"]
        unit = self.index.parse(path, args=language + flags)
        errors = []
        for diagnostic in unit.diagnostics:
            if diagnostic.severity >= self.cindex.Diagnostic.Error:
                where = diagnostic.location.file.name if diagnostic.location.file else path
                errors.append("%s: %s:%d: %s" % (
                    os.path.relpath(path, self.source), os.path.relpath(where, self.source),
                    diagnostic.location.line, diagnostic.spelling))
        self.walk(unit.cursor, None, "")
        # Parsed as the main file, a file is read in full even when it declares nothing (a header
        # of macros only).
        if os.path.realpath(path) in self.wanted:
            self.seen.add(os.path.realpath(path))
        return self.functions, self.seen, errors

    # function: the function being walked, None outside any; owner: the innermost declaration
    # with a name, which names a lambda.
    def walk(self, cursor, function, owner):
        for child in cursor.get_children():
            start = child.extent.start
            if start.file is None:
                continue
            name = os.path.realpath(start.file.name)
            if name not in self.wanted:
                continue
            self.seen.add(name)
            counts = function is None and (
                (child.kind in self.functionKinds and child.is_definition()) or
                child.kind == self.lambdaKind)
            if counts:
                key = (name, start.line, self.nameOf(child, owner))
                self.functions[key] = child.extent.end.line - start.line + 1
            named = child.kind.is_declaration() and child.spelling
            self.walk(child, child if counts else function, child.spelling if named else owner)

    def nameOf(self, cursor, owner):
        if cursor.kind == self.lambdaKind:
            return "lambda in " + (owner or "a declaration")
        if cursor.kind in self.memberKinds and cursor.semantic_parent is not None:
            return cursor.semantic_parent.spelling + "::" + cursor.spelling
        return cursor.spelling


def ReadOne(task):
    """One parse in a worker process; task is (path, flags, wanted files, source folder)."""
    path, flags, wanted, source = task
    return Reader(LoadClang(), wanted, source).read(path, flags)


def ReadAll(cindex, files, flagsOf, source, work):
    wanted = frozenset(files)
    # A source of the same folder lends its flags to what the build leaves out (any source of the
    # build when the folder has none).
    anyFlags = next((f for p, f in flagsOf.items() if p.startswith(source + os.sep)), [])

    def FlagsNear(path):
        folder = os.path.dirname(path)
        return next((f for p, f in flagsOf.items() if os.path.dirname(p) == folder), anyFlags)

    windows = WindowsFlags(cindex, work)
    # Linux: the build's own sources, and through them their headers; Windows: its files.
    tasks = [(f, flagsOf[f], wanted, source) for f in files if f in flagsOf]
    tasks += [(f, FlagsNear(f) + windows.get(), wanted, source) for f in files if IsWindowsFile(f)]
    functions, seen, errors = {}, set(), []

    def Collect(results):
        for found, seenHere, errorsHere in results:
            for key, lines in found.items():
                functions[key] = max(lines, functions.get(key, 0))
            seen.update(seenHere)
            errors.extend(errorsHere)

    with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        Collect(pool.map(ReadOne, tasks))
        # Then what no parse has seen: the headers that no source includes.
        Collect(pool.map(ReadOne, [(f, FlagsNear(f), wanted, source)
                                   for f in files if f not in seen]))
    unread = [os.path.relpath(f, source) for f in files if f not in seen]
    if errors or unread:
        for error in errors[:20]:
            print(error)
        Fail("%d error(s) while reading the files, and %d file(s) where nothing was read%s: a "
             "function could be missed" % (len(errors), len(unread),
                                           (" (" + " ".join(unread) + ")") if unread else ""))
    return functions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("source")
    parser.add_argument("--limit", type=int, default=60)
    parser.add_argument("--longest", type=int, default=10)
    parser.add_argument("files", nargs="*")
    arguments = parser.parse_args()
    source = os.path.realpath(arguments.source)
    database = os.path.join(arguments.build, "compile_commands.json")
    if not os.path.isfile(database):
        Fail("%s is not there: configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON (the presets do)"
             % database)
    cindex = LoadClang()
    with open(database) as stream:
        flagsOf = {os.path.realpath(os.path.join(e["directory"], e["file"])): ParseFlags(e)
                   for e in json.load(stream)}
    files = [os.path.realpath(f) for f in arguments.files] or ProductFiles(source)
    with tempfile.TemporaryDirectory() as work:
        functions = ReadAll(cindex, files, flagsOf, source, work)

    ranked = sorted(functions.items(), key=lambda item: (-item[1], item[0]))
    over = [(key, lines) for key, lines in ranked if lines > arguments.limit]

    def Show(key, lines):
        path, line, name = key
        print("%4d lines  %s:%d  %s" % (lines, os.path.relpath(path, source), line, name))

    print("%d functions in %d files; the longest:" % (len(ranked), len(files)))
    for key, lines in ranked[: arguments.longest]:
        Show(key, lines)
    if over:
        print("FAILED: %d function(s) over %d lines:" % (len(over), arguments.limit))
        for key, lines in over:
            Show(key, lines)
        return 1
    print("every function is at most %d lines long" % arguments.limit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
