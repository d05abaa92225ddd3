"""Pixels of a colour in a picture of the screen, counted and found by the
imaging library rather than one pixel at a time in Python.

The tests look at pictures again and again while they wait, each of a whole
window or screen, and a Python loop over a million pixels costs the harness
a second of the processor that the program under test then lacks. Each
function here gives exactly what the loop it stands for would give: masks of
0 and 255, built from the same comparisons with the same thresholds."""

import bisect
import re

from PIL import Image, ImageChops


def _distance(image, colour):
    """The three bands of each pixel's distance from the colour, channel by
    channel: a table of 256 values for each band, where a picture of the
    colour to subtract would be as large as the image."""
    return [band.point(lambda v, c=c: abs(v - c))
            for band, c in zip(image.convert("RGB").split(), colour)]


def _at_most(band, limit):
    return band.point(lambda v: 255 if v <= limit else 0)


def close(image, colour, by=60):
    """The mask of the pixels whose channels differ from the colour by `by`
    or less in sum: those that chrome.differs(pixel, colour, by) calls the
    same."""
    # The sum is cut at 255, which changes no comparison with a smaller limit.
    if not 0 <= by < 255:
        raise ValueError(f"a limit of {by} on a sum cut at 255")
    r, g, b = _distance(image, colour)
    return _at_most(ImageChops.add(ImageChops.add(r, g), b), by)


def differing(image, colour, by=60):
    """The mask of the pixels that chrome.differs(pixel, colour, by) calls
    different."""
    return close(image, colour, by).point(lambda v: 255 - v)


def near(image, colour, tolerance):
    """The mask of the pixels within the tolerance of the colour in every
    channel."""
    r, g, b = _distance(image, colour)
    return _at_most(ImageChops.lighter(ImageChops.lighter(r, g), b), tolerance)


def grey_near(image, colour, limit):
    """The mask of the pixels whose distance from the colour, channel by
    channel, has a grey (as convert("L") weighs the channels) under the
    limit."""
    r, g, b = _distance(image, colour)
    return Image.merge("RGB", (r, g, b)).convert("L").point(lambda v: 255 if v < limit else 0)


def between(band, low, high):
    """The mask of a band's values strictly between low and high."""
    return band.point(lambda v: 255 if low < v < high else 0)


def both(*masks):
    """The mask of the pixels set in all of the masks."""
    found = masks[0]
    for mask in masks[1:]:
        found = ImageChops.darker(found, mask)
    return found


def count(mask):
    """How many pixels the mask holds."""
    return mask.histogram()[255]


def count_where(image, predicate):
    """How many pixels satisfy predicate((r, g, b)): the predicate is asked
    once for each colour that the picture holds, not once for each pixel."""
    image = image.convert("RGB")
    return sum(n for n, p in image.getcolors(image.width * image.height) if predicate(p))


def columns(mask):
    """The x of every column of the mask that holds a pixel, left to right."""
    return [x for x, filled in enumerate(mask.getprojection()[0]) if filled]


def flood(image, xy, value, thresh):
    """ImageDraw.floodfill(image, xy, value, thresh=thresh) on a picture of
    mode "L": every pixel within `thresh` of the seed's value that a path of
    such pixels joins to the seed, side by side or one above the other,
    takes the value. The path is followed from run to run of such pixels in
    a row instead of from pixel to pixel."""
    x, y = xy
    width, height = image.size
    if not (0 <= x < width and 0 <= y < height):
        return
    seed = image.getpixel(xy)
    # As floodfill does: a seed that has the value already fills nothing.
    if abs(value - seed) <= thresh:
        return
    like = image.point(lambda v: 255 if abs(v - seed) <= thresh else 0).tobytes()
    starts, ends = [], []
    for row in range(height):
        runs = [m.span() for m in _RUN.finditer(like, row * width, (row + 1) * width)]
        starts.append([a - row * width for a, _ in runs])
        ends.append([b - row * width for _, b in runs])
    first = bisect.bisect_right(starts[y], x) - 1
    queue, seen = [(y, first)], {(y, first)}
    while queue:
        row, i = queue.pop()
        left, right = starts[row][i], ends[row][i]
        image.paste(value, (left, row, right, row + 1))
        for other in (row - 1, row + 1):
            if not 0 <= other < height:
                continue
            # The runs of the next row that share a column with this one.
            j = bisect.bisect_right(ends[other], left)
            while j < len(starts[other]) and starts[other][j] < right:
                if (other, j) not in seen:
                    seen.add((other, j))
                    queue.append((other, j))
                j += 1


_RUN = re.compile(b"\xff+")
