#!/usr/bin/env python3
"""Checks the tree's layering and declared dependencies; exits 1 on any breach.

Reads the targets the CMake files declare (voxl_folder_library, voxl_library,
voxl_program, voxl_test, voxl_folder_tests, voxl_benchmark, add_library) and the
quoted includes of every tracked C++ file, then checks:

  * every include of another target's header is a declared dependency: a direct one
    for libraries and programs, one reachable through others for tests and benchmarks;
  * platform/ never includes speech/ or a program's folder, speech/ no program's folder,
    and product code no testing/ header;
  * a folder's internal/ headers are included only from that folder (and testing/, and
    the benchmarks that time one internal step);
  * the library dependency graph has no cycle, platform libraries depend only on
    platform libraries and speech libraries only on speech and platform ones;
  * no product target links voxl_testing, directly or through others;
  * cblas is included only under platform/ (and bench/), nlohmann/json.hpp in no public
    header (json_fwd.hpp there; internal/ headers serve only their own folder's .cpp files).

Usage: scripts/check-layering.py [repository root]
"""

import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# Programs that exist only for the tests (built when tests are), and the demo's model
# writer of scripts/run.sh: they may link the shared test support.
TEST_PROGRAMS = {"speech-helper-demo-models", "voxl-fake-notification-service", "context-menu-test-client",
                 "audio-helper-with-test-switch", "ml-fuzz-seeds"}
PROGRAM_FOLDERS = ("speech-helper/", "audio-helper/", "desktop-helpers/", "native-addons/")
CXX = (".h", ".hpp", ".cpp", ".cc", ".mm")

errors = []


def error(message):
    errors.append(message)


def tracked_files():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        return [p for p in out.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        # Not a git checkout (an exported tree): every file but builds and caches.
        files = []
        for folder, dirs, names in os.walk(ROOT):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules")]
            files += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
        return sorted(files)


FILES = tracked_files()
FILE_SET = set(FILES)


class Target:
    def __init__(self, name, kind, folder):
        self.name = name
        self.kind = kind  # library, program, test, benchmark, module
        self.folder = folder
        self.files = set()
        self.public = []
        self.private = []

    @property
    def deps(self):
        return self.public + self.private

    @property
    def is_product(self):
        return (self.kind in ("library", "program", "module") and self.name not in TEST_PROGRAMS
                and not self.folder.startswith("testing"))


def calls(text, names):
    """Yields (function, argument words) for each call of one of `names` in CMake text."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"\b(" + "|".join(names) + r")\s*\(", text):
        depth, i = 1, match.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        words = re.findall(r'"[^"]*"|[^\s()]+', text[match.end():i - 1])
        yield match.group(1), [w.strip('"') for w in words]


def sections(words, keys):
    out, key = {}, None
    for w in words:
        if w in keys:
            key = w
            out.setdefault(key, [])
        elif key:
            out[key].append(w)
    return out


def folder_glob(folder, pattern):
    result = []
    for sub in ("", "/internal"):
        d = folder + sub
        for path in FILES:
            if os.path.dirname(path) == d and re.search(pattern, path):
                result.append(path)
    return result


def is_test_file(path):
    return re.search(r"(_test|_benchmark|_fuzzer)\.cpp$", path) is not None


targets = {}
for cmake in sorted(p for p in FILES if os.path.basename(p) == "CMakeLists.txt"):
    folder = os.path.dirname(cmake)
    text = open(os.path.join(ROOT, cmake), encoding="utf-8").read()
    names = ["voxl_folder_library", "voxl_library", "voxl_program", "voxl_test", "voxl_folder_tests",
             "voxl_benchmark", "add_library", "target_link_libraries"]
    for function, words in calls(text, names):
        if not words or "$" in words[0]:
            continue
        name, rest = words[0], words[1:]
        rel = lambda f: os.path.normpath(os.path.join(folder, f))
        if function == "target_link_libraries":
            if name in targets:
                s = sections(rest, {"PUBLIC", "PRIVATE", "INTERFACE"})
                targets[name].public += s.get("PUBLIC", []) + s.get("INTERFACE", [])
                targets[name].private += s.get("PRIVATE", [])
            continue
        if function == "add_library":
            if "MODULE" not in rest and "SHARED" not in rest:
                continue
            t = Target(name, "module", folder)
            t.files = {rel(f) for f in rest if f.endswith(CXX)}
        elif function in ("voxl_folder_library", "voxl_library"):
            t = Target(name, "library", folder)
            s = sections(rest, {"SOURCES", "PUBLIC_DEPS", "PRIVATE_DEPS"})
            t.public, t.private = s.get("PUBLIC_DEPS", []), s.get("PRIVATE_DEPS", [])
            headers = [p for p in folder_glob(folder, r"\.(h|hpp)$")]
            if function == "voxl_folder_library":
                t.files = {p for p in folder_glob(folder, r"\.(cpp|h|hpp)$")
                           if not is_test_file(p) and not p.endswith("/main.cpp")}
            else:
                t.files = {rel(f) for f in s.get("SOURCES", [])} | set(headers)
        else:
            kind = {"voxl_program": "program", "voxl_test": "test", "voxl_folder_tests": "test",
                    "voxl_benchmark": "benchmark"}[function]
            t = Target(name, kind, folder)
            s = sections(rest, {"SOURCES", "DEPS", "LABELS", "TIMEOUT", "RUN_SERIAL"})
            t.private = s.get("DEPS", [])
            if function == "voxl_folder_tests":
                t.files = {p for p in FILES if os.path.dirname(p) == folder and p.endswith("_test.cpp")}
            else:
                t.files = {rel(f) for f in s.get("SOURCES", []) if f.endswith(CXX)}
        targets[name] = t

# Where each header lives: the library that owns it, else any target that lists it.
owner = {}
for t in targets.values():
    for f in t.files:
        if t.kind == "library" or f not in owner:
            owner[f] = t.name
# Headers of benchmark and program folders without a library (bench/audio/BenchAudioFiles.h).
for path in FILES:
    if path.endswith((".h", ".hpp")) and path not in owner:
        stem = os.path.splitext(path)[0] + ".cpp"
        for t in targets.values():
            if stem in t.files:
                owner[path] = t.name


def closure(name, seen=None):
    seen = set() if seen is None else seen
    for d in targets[name].deps if name in targets else []:
        if d in targets and d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def includes(path):
    try:
        text = open(os.path.join(ROOT, path), encoding="utf-8", errors="replace").read()
    except OSError:
        return []
    return INCLUDE.findall(text)


def header_only_test_support(path):
    # Inline helpers in testing/ are compiled only into the tests that include them.
    return path.startswith("testing/") and path.endswith(".h") and \
        os.path.splitext(path)[0] + ".cpp" not in FILE_SET


def folder_of(path):
    d = os.path.dirname(path)
    return d[: -len("/internal")] if d.endswith("/internal") else d


# 1. Includes: layering by path, internal headers, third-party headers.
for path in FILES:
    if not path.endswith(CXX):
        continue
    test_code = is_test_file(path) or path.startswith(("testing/", "bench/")) or "/test/" in path \
        or "/test-client/" in path or "/testdata/" in path or "/fuzz/" in path \
        or path.startswith("speech-helper/demo/")
    for kind, inc in includes(path):
        if kind == "<":
            if re.match(r"(cblas|openblas)", inc) and not path.startswith(("platform/", "bench/")):
                error(f"{path}: includes <{inc}>; outside platform/ use platform/dsp/Blas.h")
            # internal/ headers serve only their folder's .cpp files (JSON field readers).
            if inc == "nlohmann/json.hpp" and path.endswith((".h", ".hpp")) and "/internal/" not in path \
                    and not path.startswith("testing/"):
                error(f"{path}: a header includes <nlohmann/json.hpp>; take <nlohmann/json_fwd.hpp>")
            continue
        if path.startswith("platform/") and inc.startswith(("speech/",) + PROGRAM_FOLDERS):
            error(f"{path}: platform code includes \"{inc}\" from above it")
        if path.startswith("speech/") and inc.startswith(PROGRAM_FOLDERS):
            error(f"{path}: speech code includes \"{inc}\" from a program")
        if inc.startswith("testing/") and not test_code:
            error(f"{path}: product code includes the test support \"{inc}\"")
        if "/internal/" in inc and inc in FILE_SET and folder_of(inc) != folder_of(path) \
                and not path.startswith(("testing/", "bench/")) \
                and not folder_of(path).startswith(folder_of(inc) + "/"):
            error(f"{path}: includes \"{inc}\", private to {folder_of(inc)}/")

# 2. Declared dependencies.
for t in targets.values():
    direct = set(t.deps)
    reachable = closure(t.name)
    for path in sorted(t.files):
        if header_only_test_support(path):
            continue
        for kind, inc in includes(path):
            if kind != '"' or inc not in owner:
                continue
            o = owner[inc]
            if o == t.name or targets[o].kind in ("test", "benchmark", "program", "module"):
                continue
            if t.kind in ("test", "benchmark"):
                if o not in reachable:
                    error(f"{t.name}: {path} includes \"{inc}\" of {o}, which it does not link")
            elif o not in direct:
                error(f"{t.name}: {path} includes \"{inc}\" but {o} is not among its declared dependencies")

# 3. The dependency graph.
for t in targets.values():
    for d in t.deps:
        if d not in targets:
            continue
        dt = targets[d]
        if t.kind not in ("test", "benchmark") and d == "voxl_testing":
            continue  # reported below with the whole chain
        if t.folder.startswith("platform/") and t.kind == "library" and not dt.folder.startswith("platform/"):
            error(f"{t.name}: a platform library depends on {d} ({dt.folder}/)")
        if t.folder.startswith("speech/") and t.kind == "library" \
                and not dt.folder.startswith(("speech/", "platform/")):
            error(f"{t.name}: a speech library depends on {d} ({dt.folder}/)")
    if t.is_product and "voxl_testing" in closure(t.name):
        error(f"{t.name}: a product target links the test support voxl_testing")

state = {}


def visit(name, stack):
    state[name] = 1
    for d in targets[name].deps:
        if d not in targets:
            continue
        if state.get(d) == 1:
            error("dependency cycle: " + " -> ".join(stack[stack.index(d):] + [d]))
        elif d not in state:
            visit(d, stack + [d])
    state[name] = 2


for name in sorted(targets):
    if name not in state:
        visit(name, [name])

for e in errors:
    print("layering: " + e, file=sys.stderr)
if errors:
    print(f"layering: {len(errors)} problem(s)", file=sys.stderr)
    sys.exit(1)
print(f"layering: {len(targets)} targets, {len(FILES)} files: no problems")
