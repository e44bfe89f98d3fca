#!/usr/bin/python3
"""The page chain done with Pillow, as a peer for the page-chain benchmark.

    pillow_chain.py IN OUT [--workers N]

Every page below IN goes through: open, convert to grey ("L"), autocontrast, resize with
LANCZOS to fit 1072 x 1448, pad to exactly that size (white), save as JPEG quality 85 with
optimised Huffman tables, into OUT. A page wider than high (a spread) is first cut into its
two halves, each processed as a page, as our chain does by default. Pages run in a process
pool with one worker per core (or N). Prints "pillow_chain: P pages, W workers, S seconds"
(the pool's work only, not the start of Python).

Needs the Debian package python3-pil; when it is missing and we run as root, it is
installed with apt-get (and we say so). Debian's package serves Debian's interpreter
/usr/bin/python3: started by another Python (a pyenv or venv one), the script runs itself
again under /usr/bin/python3 when it cannot import Pillow.
"""
import argparse
import importlib
import os
import shutil
import subprocess
import sys
import time

SCREEN = (1072, 1448)


DEBIAN_PYTHON = "/usr/bin/python3"


def have_pillow():
    try:
        importlib.import_module("PIL.Image")
        return True
    except ImportError:
        return False


def debian_package_installed():
    query = ["dpkg-query", "-W", "-f=${Status}", "python3-pil"]
    try:
        done = subprocess.run(query, capture_output=True, text=True)
    except OSError:
        return False
    return done.returncode == 0 and "install ok installed" in done.stdout


def run_under_debian_python():
    # Only once, and only when that is another interpreter.
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        print("pillow_chain: running under %s, where python3-pil is installed" % DEBIAN_PYTHON, file=sys.stderr,
              flush=True)
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])


def ensure_pillow():
    if have_pillow():
        return
    if debian_package_installed():
        run_under_debian_python()
        sys.exit("pillow_chain: python3-pil is installed but %s cannot import it" % sys.executable)
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        sys.exit("pillow_chain: Pillow is missing; install the Debian package python3-pil")
    print("pillow_chain: Pillow is missing; installing python3-pil with apt-get", file=sys.stderr, flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "--no-install-recommends", "python3-pil"]
    if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
        # Old or empty package lists on a fresh machine.
        subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL, check=False)
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit("pillow_chain: apt-get could not install python3-pil")
    importlib.invalidate_caches()
    if not have_pillow():
        run_under_debian_python()
        sys.exit("pillow_chain: python3-pil was installed but %s cannot import it" % sys.executable)


def chain(page, target):
    from PIL import Image, ImageOps

    grey = page.convert("L")
    grey = ImageOps.autocontrast(grey)
    grey = ImageOps.pad(grey, SCREEN, method=Image.LANCZOS, color=255)
    grey.save(target, "JPEG", quality=85, optimize=True)


def process(task):
    index, source, out = task
    from PIL import Image

    stem = "%d-%s" % (index, os.path.splitext(os.path.basename(source))[0])
    with Image.open(source) as page:
        page.load()
        if page.width > page.height:
            half = page.width // 2
            chain(page.crop((0, 0, half, page.height)), os.path.join(out, stem + "-b.jpg"))
            chain(page.crop((half, 0, page.width, page.height)), os.path.join(out, stem + "-c.jpg"))
            return 2
        chain(page, os.path.join(out, stem + ".jpg"))
        return 1


def main():
    parser = argparse.ArgumentParser(description="The page chain with Pillow in a process pool.")
    parser.add_argument("input", help="folder of page images (searched recursively)")
    parser.add_argument("output", help="folder for the JPEG pages (created)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                        help="worker processes [default: one per core]")
    args = parser.parse_args()
    ensure_pillow()

    files = sorted(
        os.path.join(folder, name)
        for folder, _, names in os.walk(args.input)
        for name in names
        if not name.endswith(".tsv")
    )
    os.makedirs(args.output, exist_ok=True)
    tasks = [(i, f, args.output) for i, f in enumerate(files)]

    import multiprocessing

    workers = max(1, args.workers)
    started = time.monotonic()
    with multiprocessing.Pool(processes=workers) as pool:
        written = sum(pool.imap_unordered(process, tasks, chunksize=1))
    elapsed = time.monotonic() - started
    print("pillow_chain: %d pages (%d written), %d workers, %.3f seconds" % (len(files), written, workers, elapsed))


if __name__ == "__main__":
    main()
