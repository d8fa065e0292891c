"""Watches a slider's value and a label's accessible description together, as a screen reader
would see them, through the desktop's accessibility bus.

Usage: watch_practice.py APPLICATION SLIDER LABEL [SECONDS]

Waits up to SECONDS (default 10) for APPLICATION to offer a scroll bar named SLIDER and a label
named LABEL, prints "ready", then looks at both every 50 ms until it is ended, printing the value
and the description on one line, a tab between them, whenever either has changed. Otherwise says
why on stderr and exits with 1, or with 2 when there is no AT-SPI client library to ask with.
Both are read in one look, so a line shows what stood together at one time.
"""

import sys
import time

sys.dont_write_bytecode = True  # nothing is left beside the scripts
from press_key import pyatspi, wait_for_object  # noqa: E402


def main():
    application_name, slider_name, label_name = sys.argv[1], sys.argv[2], sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    slider = wait_for_object(application_name, slider_name, pyatspi.ROLE_SCROLL_BAR, seconds)
    label = wait_for_object(application_name, label_name, pyatspi.ROLE_LABEL, seconds)
    if slider is None or label is None:
        print(f"no scroll bar {slider_name!r} or label {label_name!r} in {application_name!r} on the accessibility bus",
              file=sys.stderr)
        return 1
    value = slider.queryValue()
    print("ready", flush=True)
    last = None
    failed = None
    while True:
        try:
            # The client library keeps what it read once; the label changes without telling it.
            label.clearCache()
            now = (round(value.currentValue), label.description)
        except Exception as error:  # a look that went wrong is said once, and the next one tried
            if str(error) != failed:
                print(f"a look failed: {error}", file=sys.stderr, flush=True)
            failed = str(error)
            now = last
        if now != last:
            print(f"{now[0]}\t{now[1]}", flush=True)
            last = now
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
