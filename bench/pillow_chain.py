#!/usr/bin/python3
"""The page chain done with Pillow, as a peer for the page-chain benchmark.

    pillow_chain.py IN OUT [--workers N]

Every page below IN goes through the chain of `ikm-z2i -p KV -f CBZ` with default options:
open, border colour (bilevel boxes, then the 5-pixel strip vote), a spread (wider than high)
cut into its halves, each half or page converted to RGB, margin and page-number crop (grey,
inverted on black borders, 1 % autocontrast, 3 x 3 box blur, ink mask, edge bands, the shapes
of the bottom window, the tenth-per-side limit), colour decision (Cb and Cr histograms, three
passes), autocontrast with preserved tone when the grey range is 159 or more (grey pages),
LANCZOS fit or pad to 1072 x 1448 in the border colour (pages smaller than the screen keep
their size), grey, JPEG quality 85 with optimised Huffman tables, into OUT. Pages run in a process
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


# The chain of `ikm-z2i -p KV -f CBZ` with its default options, step by step as Pillow users
# would write it: Pillow does the pixel work, Python the small decisions.
CROP_THRESHOLD = 240 - 64 * 1.0  # cropping power 1.0
AUTO_CROP_THRESHOLD = 0.015


def bilevel_table(limit):
    return [255 if v <= limit else 0 for v in range(256)]


def fill_check(page):
    from PIL import ImageOps

    # Black is a grey value below 128; the colour whose box reaches further out wins.
    white = page.convert("L").point([0 if v < 128 else 255 for v in range(256)])
    black = ImageOps.invert(white)
    wbox, bbox = white.getbbox(), black.getbbox()
    if wbox and bbox:
        aw = (wbox[2] - wbox[0]) * (wbox[3] - wbox[1])
        ab = (bbox[2] - bbox[0]) * (bbox[3] - bbox[1])
        if (max(aw, ab) - min(aw, ab)) / min(aw, ab) * 100 > 0.5:
            return "white" if ab < aw else "black"
    score = 0
    w, h = white.size
    for length, strip in ((h, lambda a, b: (0, a, w, b)), (w, lambda a, b: (a, 0, b, h))):
        for start in range(0, length, 5):
            a = start if start + 5 <= length else max(0, length - 5)
            lo, hi = white.crop(strip(a, min(length, a + 5))).getextrema()
            score += -1 if lo == 255 else (1 if hi == 0 else 0)
    return "black" if score > 0 else "white"


def group_close_values(vals, tolerance):
    runs = []
    for v in vals:
        if runs and v - runs[-1][1] <= tolerance:
            runs[-1][1] = v
        else:
            runs.append([v, v])
    return runs


def box_intersect(a, b, dx, dy):
    return not (b[0] - dx > a[1] or b[1] + dx < a[0] or b[2] - dy > a[3] or b[3] + dy < a[2])


def merge_boxes(boxes, dx, dy):
    j = 0
    while j < len(boxes) - 1:
        box = boxes[j]
        touching = [b for b in boxes[j + 1:] if box_intersect(box, b, dx, dy)]
        if touching:
            others = [b for b in boxes[j + 1:] if not box_intersect(box, b, dx, dy)]
            group = [box] + touching
            merged = [min(b[0] for b in group), max(b[1] for b in group), min(b[2] for b in group),
                      max(b[3] for b in group)]
            boxes = boxes[:j] + others + [merged]
            j = 0
        else:
            j += 1
    return boxes


def content_box(page, fill):
    from PIL import ImageFilter, ImageOps

    grey = page.convert("L")
    if fill != "white":
        grey = ImageOps.invert(grey)
    grey = ImageOps.autocontrast(grey, cutoff=1).filter(ImageFilter.BoxBlur(1))
    mask = grey.point(bilevel_table(CROP_THRESHOLD))
    w, h = mask.size
    for band in ((0, 0, w, int(0.02 * h)), (0, int(0.98 * h), w, h), (0, 0, int(0.02 * w), h),
                 (int(0.98 * w), 0, w, h)):
        area = (band[2] - band[0]) * (band[3] - band[1])
        if area:
            share = mask.crop(band).histogram()[255] / area
            if 0 < share < 0.02:
                mask.paste(0, band)
    box = mask.getbbox()
    if box is None:
        return None
    # A lone small shape at the bottom of the content is a page number.
    left, top, right, bottom = box
    wh = int(h * 0.025)
    dark = bytes(1 if v <= CROP_THRESHOLD else 0 for v in range(256))
    shapes = []
    window = grey.crop((left, bottom - wh, right, bottom))
    row_bytes = window.tobytes()
    ww = right - left
    for i in range(wh):
        if bottom - wh + i < 0:
            continue
        row = row_bytes[i * ww:(i + 1) * ww].translate(dark)
        cols = [x for x, v in enumerate(row) if v]
        shapes += [[x0, x1, i, i] for x0, x1 in group_close_values(cols, 0.01 * w)]
    shapes = merge_boxes(shapes, 0.01 * w, 0.002 * h)
    shapes = [b for b in shapes if b[1] - b[0] >= 0.003 * w and b[3] - b[2] >= 0.006 * h]
    lowest = [b[2] for b in shapes if b[3] == wh - 1]
    m = min(lowest) if lowest else 0
    candidates = [b for b in shapes if b[3] >= m]
    if len(candidates) == 1 and candidates[0][1] - candidates[0][0] <= 0.045 * w and \
            candidates[0][3] - candidates[0][2] <= max(0.02 * h, 3):
        cut = bottom - wh + candidates[0][2] - 1
        return mask.crop((0, 0, w, cut)).getbbox() if cut > 0 else None
    return box


def crop_page_number(page, fill):
    box = content_box(page, fill)
    if box is None:
        return page
    w, h = page.size
    left, top = min(0.1 * w, box[0]), min(0.1 * h, box[1])
    right, bottom = max(0.9 * w, box[2]), max(0.9 * h, box[3])
    return page.crop((round(left), round(top), round(right), round(bottom)))


def cut_histogram(hist, percent):
    hist = list(hist)
    for order in (range(256), range(255, -1, -1)):
        cut = sum(hist) * percent // 100
        for i in order:
            if cut <= 0:
                break
            taken = min(cut, hist[i])
            hist[i] -= taken
            cut -= taken
    return hist


def is_colour(page):
    _, cb, cr = page.convert("YCbCr").split()
    cbh, crh = cb.histogram(), cr.histogram()
    for cutoff, distance in ((0, 22), (0.2, 10), (3, 4)):
        ranges = []
        for hist in (cbh, crh):
            hist = cut_histogram(hist, cutoff) if cutoff else hist
            levels = [v for v in range(256) if hist[v]]
            ranges.append((levels[0], levels[-1]) if levels else (128, 128))
        (cblo, cbhi), (crlo, crhi) = ranges
        if cbhi - cblo < 7 and crhi - crlo < 7:
            return False
        if cblo <= 128 - distance or crlo <= 128 - distance or cbhi >= 128 + distance or crhi >= 128 + distance:
            return True
    return False


def chain(page, fill, target):
    from PIL import Image, ImageOps

    page = page.convert("RGB")
    page = crop_page_number(page, fill)
    colour = is_colour(page)
    if not colour:
        lo, hi = page.convert("L").getextrema()
        if hi - lo >= 159:
            page = ImageOps.autocontrast(page, preserve_tone=True)
    W, H = SCREEN
    w, h = page.size
    if w >= W or h >= H:  # a page smaller than the screen keeps its size
        colour_fill = (255, 255, 255) if fill == "white" else (0, 0, 0)
        if abs(h / w - H / W) < AUTO_CROP_THRESHOLD:
            page = ImageOps.fit(page, SCREEN, method=Image.LANCZOS)
        else:
            page = ImageOps.pad(page, SCREEN, method=Image.LANCZOS, color=colour_fill)
    page.convert("L").save(target, "JPEG", quality=85, optimize=True)


def process(task):
    index, source, out = task
    from PIL import Image

    stem = "%d-%s" % (index, os.path.splitext(os.path.basename(source))[0])
    with Image.open(source) as page:
        page.load()
        fill = fill_check(page)
        if page.width > page.height:
            half = page.width // 2
            chain(page.crop((0, 0, half, page.height)), fill, os.path.join(out, stem + "-b.jpg"))
            chain(page.crop((half, 0, page.width, page.height)), fill, os.path.join(out, stem + "-c.jpg"))
            return 2
        chain(page, fill, os.path.join(out, stem + ".jpg"))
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
