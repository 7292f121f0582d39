#!/usr/bin/env python3
"""Writes the Windows release zip so that the same files give the same bytes.

Usage: release_zip.py ZIP EPOCH DIR FILE...

Every FILE (a path relative to DIR) becomes an entry in the order given, with the time EPOCH
(seconds, UTC; a zip cannot hold times before 1980), its mode's executable bit and no extra
fields: neither the access and change times nor the owner of the files on the building machine.
"""

import os
import stat
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    zip_path, epoch, base, names = argv[0], int(argv[1]), argv[2], argv[3:]
    date_time = max(tuple(time.gmtime(epoch)[:6]), EARLIEST_ZIP_TIME)
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in names:
            path = os.path.join(base, name)
            mode = stat.S_IFREG | (0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644)
            entry = zipfile.ZipInfo(name, date_time)
            entry.create_system = 3  # Unix: the high half of external_attr is the mode
            entry.external_attr = mode << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(entry, source.read(), compresslevel=9)
    os.replace(partial, zip_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
