#!/usr/bin/python3
"""Checks a recording file as an independent reader sees it.

Usage: check_recording.py FILE.h5 [--frames N]

Checks the layout (groups, datasets, element types, chunks, attributes, the test information: all five
attributes or none), the invariants that readers rely on for a recording that ended normally (flag
values, patches and particles in the order of their frames), and decodes every stored frame image (one
zstd frame without a content checksum). Prints "ok" and a
summary and exits 0 when everything holds; otherwise prints "FAIL [<invariant>]: <details>" for the
first invariant that fails and exits 1.

With --frames N, checks a recording that did not end normally (killed in the middle of a flush, which
writes the lengths of the datasets one by one) as far as a reader can rely on it: its first N frames, their
images, and the patches and particles of those frames must be whole; the rows after them are left out.

Needs Debian's python3 with python3-h5py, python3-numpy and python3-zstandard. Set
HDF5_USE_FILE_LOCKING=FALSE to read a file that another process holds open.
"""

import sys

import h5py
import numpy as np
import zstandard


class Failure(Exception):
    def __init__(self, invariant, details):
        super().__init__(f"FAIL [{invariant}]: {details}")


def require(condition, invariant, details):
    if not condition:
        raise Failure(invariant, details)


U64 = np.dtype("<u8")
I32 = np.dtype("<i4")
U8 = np.dtype("u1")
F32 = np.dtype("<f4")
F64 = np.dtype("<f8")
IDX = np.dtype({"names": ["offset", "size"], "formats": ["<u8", "<u8"], "offsets": [0, 8], "itemsize": 16})
RECT = np.dtype({"names": ["x", "y", "width", "height"], "formats": ["<i4"] * 4, "offsets": [0, 4, 8, 12],
                 "itemsize": 16})
POINT = np.dtype({"names": ["x", "y"], "formats": ["<i4"] * 2, "offsets": [0, 4], "itemsize": 8})
FLAG = {"unknown": 0, "empty": 1, "entering": 2, "filled": 3, "exiting": 4}

ROW_CHUNK = 2048
FRAME_ROWS = [("id", U64), ("timestamp_ns", U64), ("celsius", F32), ("flag", "FLAG"), ("top", F32),
              ("bot", F32), ("thresh", F32)]
PATCH_ROWS = [("id", U64), ("frame_id", U64), ("thresh", F32), ("rect", RECT)]
PARTICLE_ROWS = [("id", U64), ("frame_id", U64), ("patch_id", U64), ("rect", RECT)]
FEATURES = ["cx", "cy", "area", "peri", "AED", "PED", "circularity", "MBRL", "MBRS", "MBRR", "MFDL", "MFDS",
            "MFDR", "extent", "box_ratio", "compactness", "ELL", "ELS", "ELR", "ELA", "hull_area", "hull_peri",
            "solidity", "convexity", "concavity", "intensity", "intensity_mean", "intensity_std", "intensity_min",
            "intensity_max", "sharpness"]
TEST_INFO = ["Sample Name", "Volume", "Flow Rate[rpm]", "User Name", "Note"]
MAX_CHUNK = 2**32 - 1
FORMATS = {"gray": 1, "RGB": 3, "bayerRG": 2, "bayerGB": 2, "bayerBG": 2, "bayerGR": 2, "": 1}


def check_dataset(f, path, dtype, chunk):
    """Checks one dataset's layout and type; returns its rows as a numpy array."""
    require(path in f and isinstance(f[path], h5py.Dataset), "layout", f"dataset {path} is missing")
    d = f[path]
    require(d.ndim == 1, "layout", f"{path} has rank {d.ndim}")
    require(d.maxshape == (None,), "layout", f"{path} has the maximum shape {d.maxshape}")
    require(d.chunks == (chunk,), "layout", f"{path} has chunks {d.chunks}, expected ({chunk},)")
    require(d.compression is None and d.id.get_create_plist().get_nfilters() == 0, "layout",
            f"{path} has filters")
    if dtype == "FLAG":
        mapping = h5py.check_enum_dtype(d.dtype)
        require(mapping == FLAG and d.dtype.base == np.dtype("i1"), "types",
                f"{path} is {d.dtype} {mapping}, expected the flag enumeration on int8")
    else:
        require(d.dtype == dtype, "types", f"{path} is {d.dtype}, expected {dtype}")
    return d[()]


def check_string_attribute(obj, name, where):
    require(name in obj.attrs, "attributes", f"{where} has no attribute '{name}'")
    attr = h5py.h5a.open(obj.id, name.encode())
    t = attr.get_type()
    require(isinstance(t, h5py.h5t.TypeStringID) and not t.is_variable_str(), "types",
            f"'{name}' of {where} is not a fixed-length string")
    value = bytes(obj.attrs[name]).split(b"\0", 1)[0]
    size = 16 * ((len(value) + 16) // 16)
    require(t.get_size() == size, "types", f"'{name}' of {where} has {t.get_size()} bytes, expected {size}")
    require(t.get_cset() == h5py.h5t.CSET_UTF8 and t.get_strpad() == h5py.h5t.STR_NULLTERM, "types",
            f"'{name}' of {where} is not a NUL-terminated UTF-8 string")
    raw = np.zeros((), dtype=f"V{size}")
    attr.read(raw, mtype=t)
    require(raw.tobytes()[len(value):] == b"\0" * (size - len(value)), "attributes",
            f"'{name}' of {where} is not padded with NUL bytes")
    return value.decode()


def check_scalar_attribute(obj, name, dtype, where):
    require(name in obj.attrs, "attributes", f"{where} has no attribute '{name}'")
    attr = h5py.h5a.open(obj.id, name.encode())
    require(attr.shape == (), "attributes", f"'{name}' of {where} is not scalar")
    require(attr.dtype == dtype, "types", f"'{name}' of {where} is {attr.dtype}, expected {dtype}")
    return obj.attrs[name]


def check_tiling(index, data_len, what):
    """off[0] = 0, off[k+1] = off[k] + size[k], and the last entry ends at the end of the data."""
    offsets = index["offset"].astype(np.uint64)
    sizes = index["size"].astype(np.uint64)
    ends = np.cumsum(sizes, dtype=np.uint64)
    starts = np.concatenate(([0], ends[:-1])).astype(np.uint64) if len(index) else ends
    bad = np.nonzero(offsets != starts)[0]
    require(len(bad) == 0, "index tiling",
            f"{what}: row {bad[0]} starts at {offsets[bad[0]]}, expected {starts[bad[0]]}" if len(bad) else "")
    total = int(ends[-1]) if len(index) else 0
    require(total == data_len, "index tiling", f"{what}: the index ends at {total}, the data holds {data_len}")


def equal_lengths(columns, invariant, group):
    lengths = {name: len(rows) for name, rows in columns.items()}
    require(len(set(lengths.values())) <= 1, invariant, f"{group} datasets differ in length: {lengths}")
    return next(iter(lengths.values())) if lengths else 0


def undelta(buf, stride):
    n = len(buf)
    if stride == 0 or n <= stride:
        return buf
    rows = -(-n // stride)
    padded = np.zeros(rows * stride, dtype=np.uint8)
    padded[:n] = buf
    lanes = padded.reshape(rows, stride)
    return np.cumsum(lanes, axis=0, dtype=np.uint8).reshape(-1)[:n]


def whole_prefix(columns, count, invariant, group):
    """The first count rows of every column, each of which must hold them."""
    short = {name: len(rows) for name, rows in columns.items() if len(rows) < count}
    require(not short, invariant, f"{group} datasets hold fewer than the {count} rows needed: {short}")
    return {name: rows[:count] for name, rows in columns.items()}


def leading(mask):
    """The number of leading True entries."""
    return int(np.argmin(mask)) if not mask.all() else len(mask)


def index_prefix(index, data):
    """The data up to where the index ends (its tiling is checked afterwards)."""
    end = int(index["offset"][-1]) + int(index["size"][-1]) if len(index) else 0
    require(end <= len(data), "index tiling", f"the index ends at {end}, the data holds {len(data)}")
    return data[:end]


def check(path, frames_limit=None):
    f = h5py.File(path, "r")
    version = check_string_attribute(f, "version", "the file")
    require(version == "KZC v1.0", "version", f"the file's version is '{version}'")
    # The run's test information: all five attributes or none, each a string by the string rule.
    present = [name for name in TEST_INFO if name in f.attrs]
    require(len(present) in (0, len(TEST_INFO)), "test information",
            f"the file carries {present} of the five test information attributes")
    for name in present:
        check_string_attribute(f, name, "the file")

    # /frame
    frame = {name: check_dataset(f, f"/frame/{name}", dtype, ROW_CHUNK) for name, dtype in FRAME_ROWS}
    if frames_limit is not None:
        frame = whole_prefix(frame, frames_limit, "frame rows", "/frame")
    frame_count = equal_lengths(frame, "frame rows", "/frame")
    image_index = check_dataset(f, "/frame/frame", IDX, ROW_CHUNK)
    if frames_limit is not None and len(image_index):
        image_index = whole_prefix({"frame": image_index}, frames_limit, "frame images", "/frame")["frame"]
    image_data_set = f["/frame/__data__/frame"] if "/frame/__data__/frame" in f else None
    require(image_data_set is not None, "layout", "dataset /frame/__data__/frame is missing")
    image_chunk = image_data_set.chunks[0] if image_data_set.chunks else 0
    require(1 <= image_chunk <= MAX_CHUNK, "layout", f"/frame/__data__/frame has the chunk size {image_chunk}")
    image_data = check_dataset(f, "/frame/__data__/frame", U8, image_chunk)
    if frames_limit is not None:
        image_data = index_prefix(image_index, image_data)
    bad = np.nonzero((frame["flag"] < 0) | (frame["flag"] > 4))[0]
    require(len(bad) == 0, "frame flags",
            f"frame row {bad[0]} has the flag value {frame['flag'][bad[0]]}" if len(bad) else "")
    require(len(image_index) in (0, frame_count), "frame images",
            f"/frame/frame has {len(image_index)} rows for {frame_count} frames")
    check_tiling(image_index, len(image_data), "/frame/frame")
    index_set = f["/frame/frame"]
    names = ["format", "height", "width", "pixel_size_um"]
    present = [n in index_set.attrs for n in names]
    require(all(present) if frame_count else not any(present), "image attributes",
            f"/frame/frame carries {[n for n, p in zip(names, present) if p]} with {frame_count} frames")
    height = width = None
    if frame_count:
        fmt = check_string_attribute(index_set, "format", "/frame/frame")
        require(fmt in FORMATS, "image attributes", f"unknown format '{fmt}'")
        height = int(check_scalar_attribute(index_set, "height", I32, "/frame/frame"))
        width = int(check_scalar_attribute(index_set, "width", I32, "/frame/frame"))
        check_scalar_attribute(index_set, "pixel_size_um", F64, "/frame/frame")
        require(height > 0 and width > 0, "image attributes", f"the image size is {width}x{height}")

    # Images: exactly one zstd frame each, decoding to height * width bytes. An empty entry stands for
    # an image that could not be stored.
    missing = 0
    for k, entry in enumerate(image_index):
        offset, size = int(entry["offset"]), int(entry["size"])
        if size == 0:
            missing += 1
            continue
        stored = image_data[offset:offset + size].tobytes()
        try:
            params = zstandard.get_frame_parameters(stored)
            require(params.content_size == height * width, "images",
                    f"image {k} declares {params.content_size} bytes, expected {height * width}")
            require(not params.has_checksum, "images", f"image {k} carries a content checksum")
            decoder = zstandard.ZstdDecompressor().decompressobj()
            raw = decoder.decompress(stored)
            require(decoder.eof and not decoder.unused_data, "images", f"image {k} is not exactly one zstd frame")
        except zstandard.ZstdError as error:
            raise Failure("images", f"image {k} does not decode: {error}")
        require(len(raw) == height * width, "images", f"image {k} decodes to {len(raw)} bytes")
        undelta(np.frombuffer(raw, dtype=np.uint8), FORMATS[fmt] * width)

    # /patch
    patch = {name: check_dataset(f, f"/patch/{name}", dtype, ROW_CHUNK) for name, dtype in PATCH_ROWS}
    patch["data"] = check_dataset(f, "/patch/data", IDX, ROW_CHUNK)
    pixels = check_dataset(f, "/patch/__data__/data", U8, 1048576)
    if frames_limit is not None:
        ours = np.isin(patch["frame_id"], frame["id"])
        patch = whole_prefix(patch, leading(ours), "patch rows", "/patch")
        pixels = index_prefix(patch["data"], pixels)
    patch_count = equal_lengths(patch, "patch rows", "/patch")
    require(np.array_equal(patch["id"], np.arange(patch_count, dtype=np.uint64)), "patch ids",
            "/patch/id is not 0..P-1")
    check_tiling(patch["data"], len(pixels), "/patch/data")
    rect = patch["rect"]
    sizes = rect["width"].astype(np.int64) * rect["height"].astype(np.int64)
    bad = np.nonzero(patch["data"]["size"].astype(np.int64) != sizes)[0]
    require(len(bad) == 0, "patch pixels",
            f"patch {bad[0]} stores {patch['data']['size'][bad[0]]} bytes for its rectangle" if len(bad) else "")
    for field in ["x", "y", "width", "height"]:
        bad = np.nonzero(rect[field] % 4)[0]
        require(len(bad) == 0, "patch rectangles", f"patch {bad[0]} has {field} {rect[field][bad[0]]}"
                if len(bad) else "")
    if patch_count:
        require(height is not None, "patch rectangles", "patches without frame image attributes")
        inside = (rect["x"] >= 0) & (rect["y"] >= 0) & (rect["x"] + rect["width"] <= width) & \
            (rect["y"] + rect["height"] <= height)
        bad = np.nonzero(~inside)[0]
        require(len(bad) == 0, "patch rectangles",
                f"patch {bad[0]} {rect[bad[0]]} lies outside the {width}x{height} frame" if len(bad) else "")
        unknown = np.setdiff1d(patch["frame_id"], frame["id"])
        require(len(unknown) == 0, "patch frames", f"patch frame ids {unknown[:5]} are not in /frame/id")
    # Patches and particles follow their frames: their frames' rows never go back.
    frame_row = {int(i): r for r, i in enumerate(frame["id"])}
    patch_rows = np.array([frame_row.get(int(i), -1) for i in patch["frame_id"]], dtype=np.int64)
    back = np.nonzero(np.diff(patch_rows) < 0)[0]
    require(len(back) == 0, "patch frame order",
            f"patch {back[0] + 1} belongs to an earlier frame than patch {back[0]}" if len(back) else "")

    # /particle
    particle = {name: check_dataset(f, f"/particle/{name}", dtype, ROW_CHUNK) for name, dtype in PARTICLE_ROWS}
    particle["contour"] = check_dataset(f, "/particle/contour", IDX, ROW_CHUNK)
    for name in FEATURES:
        particle[name] = check_dataset(f, f"/particle/{name}", F64, ROW_CHUNK)
    points = check_dataset(f, "/particle/__data__/contour", POINT, 1048576)
    if frames_limit is not None:
        ours = np.isin(particle["frame_id"], frame["id"])
        particle = whole_prefix(particle, leading(ours), "particle rows", "/particle")
        points = index_prefix(particle["contour"], points)
    particle_count = equal_lengths(particle, "particle rows", "/particle")
    require(np.array_equal(particle["id"], np.arange(particle_count, dtype=np.uint64)), "particle ids",
            "/particle/id is not 0..Q-1")
    check_tiling(particle["contour"], len(points), "/particle/contour")
    particle_rows = np.array([frame_row.get(int(i), -1) for i in particle["frame_id"]], dtype=np.int64)
    back = np.nonzero((np.diff(particle_rows) < 0) | (np.diff(particle["patch_id"].astype(np.int64)) < 0))[0]
    require(len(back) == 0, "particle frame order",
            f"particle {back[0] + 1} belongs to an earlier frame or patch than particle {back[0]}" if len(back) else "")
    for q in range(particle_count):
        p = int(particle["patch_id"][q])
        require(p < patch_count, "particle patches", f"particle {q} names patch {p} of {patch_count}")
        require(particle["frame_id"][q] == patch["frame_id"][p], "particle frames",
                f"particle {q} has frame id {particle['frame_id'][q]}, its patch {patch['frame_id'][p]}")
        offset, size = int(particle["contour"][q]["offset"]), int(particle["contour"][q]["size"])
        require(size >= 4, "particle contours", f"particle {q} has {size} contour points")
        c = points[offset:offset + size]
        pr = rect[p]
        require(c["x"].min() >= 0 and c["y"].min() >= 0 and c["x"].max() < pr["width"] and
                c["y"].max() < pr["height"], "particle contours",
                f"particle {q} has points outside its {pr['width']}x{pr['height']} patch")
        box = (c["x"].min(), c["y"].min(), c["x"].max() - c["x"].min() + 1, c["y"].max() - c["y"].min() + 1)
        r = particle["rect"][q]
        require(tuple(r) == tuple(int(v) for v in box), "particle rectangles",
                f"particle {q} has the rectangle {tuple(r)}, its contour's box is {box}")
        require(particle["cx"][q] >= pr["x"] and particle["cy"][q] >= pr["y"], "particle centroids",
                f"particle {q} has its centroid before its patch's corner")

    print(f"ok: {frame_count} frames, {len(image_index)} images ({missing} missing), {patch_count} patches, "
          f"{particle_count} particles")


def main():
    args = sys.argv[1:]
    frames_limit = None
    if len(args) == 3 and args[1] == "--frames" and args[2].isdigit():
        frames_limit = int(args[2])
        args = args[:1]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        check(args[0], frames_limit)
    except Failure as failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
