"""Reads a label's accessible description as a screen reader would, through the desktop's
accessibility bus.

Usage: read_label.py APPLICATION LABEL [SECONDS]

Waits up to SECONDS (default 10) for APPLICATION to offer a label named LABEL, then prints its
description on one line. Otherwise says why on stderr and exits with 1, or with 2 when there is no
AT-SPI client library to ask with.
"""

import sys

sys.dont_write_bytecode = True  # nothing is left beside the scripts
from press_key import pyatspi, wait_for_object  # noqa: E402


def main():
    application_name, label_name = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    label = wait_for_object(application_name, label_name, pyatspi.ROLE_LABEL, seconds)
    if label is None:
        print(f"no label {label_name!r} in {application_name!r} on the accessibility bus", file=sys.stderr)
        return 1
    print(label.description)
    return 0


if __name__ == "__main__":
    sys.exit(main())
