#!/usr/bin/env bash
# Converts every archive, PDF and folder fixture with two builds of ikm-z2i and compares what
# they did: exit status, standard output and error (timings and work-folder names masked), the
# output files, and each book's entries in order with their bytes (identifiers and dates
# masked). Used to show that a change of the code leaves every book as it was.
#
#   scripts/compare_books.sh OLD_BIN_DIR NEW_BIN_DIR [FIXTURES_DIR]
#
# A bin folder holds ikm-z2i; jpegtran is looked up in BIN/tools and BIN/../tools. A
# `kindlegen` on PATH (e.g. the test stand-in in build/test-tools) lets the Kindle modes make
# MOBI files. IKM_COMPARE_JOBS sets how many sources run at once (default 4).
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 OLD_BIN_DIR NEW_BIN_DIR [FIXTURES_DIR]" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OLD="$(cd "$1" && pwd)"
NEW="$(cd "$2" && pwd)"
FIXTURES="${3:-$ROOT/../shared/fixtures}"
FIXTURES="$(cd "$FIXTURES" && pwd)"
exec python3 - "$OLD" "$NEW" "$FIXTURES" <<'PY'
import concurrent.futures, os, re, shutil, subprocess, sys, tempfile, zipfile

old_bin, new_bin, fixtures = sys.argv[1:4]
MODES = [["-p", "KV", "-f", "CBZ"], ["-p", "KoL", "-f", "EPUB"], ["-p", "Rmk2"], ["-w"]]
ENDINGS = (".cbz", ".zip", ".cb7", ".7z", ".cbr", ".rar", ".cbt", ".tar", ".tar.xz", ".pdf")
UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
DATES = [re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"),             # dcterms:modified
         re.compile(rb"D:\d{14}(?:Z|[+-]\d\d'?\d\d'?)?"),            # PDF dates
         re.compile(rb"/ID\s*\[\s*<[0-9A-Fa-f]*>\s*<[0-9A-Fa-f]*>\s*\]")]
TIMING = re.compile(r"\d+(?:\.\d+)?(?:e-?\d+)? (seconds|sec)\b")
WORK = re.compile(r"IKM-[A-Za-z0-9_]{6,}")

def sources():
    found = []
    for top in ("cbz", "cb7", "cbr", "cbt-tar", "pdf"):
        for folder, _, files in os.walk(os.path.join(fixtures, top)):
            for f in sorted(files):
                if f.lower().endswith(ENDINGS):
                    found.append(os.path.join(folder, f))
    folders = os.path.join(fixtures, "folders")
    for name in sorted(os.listdir(folders)):
        if os.path.isdir(os.path.join(folders, name)):
            found.append(os.path.join(folders, name))
    return sorted(found)

def mask(data):
    data = UUID.sub(b"<uuid>", data)
    if data[60:68] == b"BOOKMOBI":
        data = data[:36] + bytes(12) + data[48:]  # the Palm database's creation, change, backup times
    for pattern in DATES:
        data = pattern.sub(b"<date>", data)
    return data

def book(path):
    """Entries in order with masked bytes; a non-ZIP file is one entry."""
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return [(i.filename, i.compress_type, mask(z.read(i))) for i in z.infolist()]
    with open(path, "rb") as f:
        return [("", None, mask(f.read()))]

def console(raw):
    """Timings and work-folder names masked; the PDF workers' lines, which come in the order the
    workers finish, sorted within each run of them."""
    text = WORK.sub("IKM-<work>", TIMING.sub(r"<t> \1", raw.decode("utf-8", "replace")))
    lines, run = [], []
    for line in text.split("\n"):
        if line.startswith("Processed page numbers"):
            run.append(line)
            continue
        lines += sorted(run) + [line]
        run = []
    return "\n".join(lines + sorted(run))

def run(binary, workdir, source, mode):
    env = dict(os.environ)
    tools = [p for p in (os.path.join(binary, "tools"), os.path.join(binary, "..", "tools")) if os.path.isdir(p)]
    env["PATH"] = os.pathsep.join(tools + [env.get("PATH", "")])
    name = os.path.basename(source)
    shutil.rmtree(os.path.join(workdir, "src"), ignore_errors=True)
    shutil.rmtree(os.path.join(workdir, "out"), ignore_errors=True)
    os.makedirs(os.path.join(workdir, "src"))
    os.makedirs(os.path.join(workdir, "out"))
    target = os.path.join(workdir, "src", name)
    if os.path.isdir(source):
        shutil.copytree(source, target)
    else:
        shutil.copy2(source, target)
    p = subprocess.run([os.path.join(binary, "ikm-z2i")] + mode + ["-o", "out", os.path.join("src", name)],
                       cwd=workdir, env=env, capture_output=True, timeout=900)
    out = console(p.stdout)
    err = console(p.stderr)
    books = {}
    for folder, _, files in os.walk(os.path.join(workdir, "out")):
        for f in files:
            full = os.path.join(folder, f)
            books[os.path.relpath(full, os.path.join(workdir, "out"))] = book(full)
    return p.returncode, out, err, books

def compare(job):
    source, mode = job
    with tempfile.TemporaryDirectory(prefix="ikm-compare-") as workdir:
        a = run(old_bin, workdir, source, mode)
        b = run(new_bin, workdir, source, mode)
    label = os.path.relpath(source, fixtures) + " " + " ".join(mode)
    problems = []
    for what, x, y in (("status", a[0], b[0]), ("stdout", a[1], b[1]), ("stderr", a[2], b[2])):
        if x != y:
            problems.append(f"{what} differs:\n--- old\n{x}\n--- new\n{y}")
    if sorted(a[3]) != sorted(b[3]):
        problems.append(f"output files differ: {sorted(a[3])} vs {sorted(b[3])}")
    else:
        for name in sorted(a[3]):
            ea, eb = a[3][name], b[3][name]
            if [e[:2] for e in ea] != [e[:2] for e in eb]:
                problems.append(f"{name}: entries differ")
            else:
                for (entry, _, da), (_, _, db) in zip(ea, eb):
                    if da != db:
                        problems.append(f"{name}: entry {entry or '(file)'} differs")
    return label, len(a[3]), problems

jobs = [(s, m) for s in sources() for m in MODES]
workers = int(os.environ.get("IKM_COMPARE_JOBS", "4"))
books = 0
failed = 0
with concurrent.futures.ThreadPoolExecutor(workers) as pool:
    for label, count, problems in pool.map(compare, jobs):
        books += count
        if problems:
            failed += 1
            print("DIFFERENT: " + label)
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
print(f"{len(jobs)} conversions, {books} books: " + ("all equal" if failed == 0 else f"{failed} conversions differ"))
sys.exit(1 if failed else 0)
PY
