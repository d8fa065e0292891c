"""Does a key's "Press" action as a screen reader would, through the desktop's accessibility bus.

Usage: press_key.py APPLICATION KEY [SECONDS]

Waits up to SECONDS (default 10) for APPLICATION to offer a push button named KEY, then does its
"Press" action. Prints "pressed" when the application took the action; otherwise says why on
stderr and exits with 1, or with 2 when there is no AT-SPI client library to ask with.
"""

import sys
import time

try:
    import pyatspi
except ImportError as error:
    print(f"no AT-SPI client library (package python3-pyatspi): {error}", file=sys.stderr)
    sys.exit(2)


def find_key(application_name, key_name):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        if application is None or application.name != application_name:
            continue
        key = pyatspi.findDescendant(
            application, lambda a: a is not None and a.name == key_name and a.getRole() == pyatspi.ROLE_PUSH_BUTTON
        )
        if key is not None:
            return key
    return None


def main():
    application_name, key_name = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    deadline = time.monotonic() + seconds
    key = None
    # The application joins the bus a moment after its window shows.
    while key is None:
        try:
            key = find_key(application_name, key_name)
        except Exception:  # an application still setting up its objects answers with errors
            key = None
        if key is None:
            if time.monotonic() > deadline:
                print(f"no push button {key_name!r} in {application_name!r} on the accessibility bus", file=sys.stderr)
                return 1
            time.sleep(0.2)

    action = key.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        print(f"{key_name!r} offers no Press action, only {names}", file=sys.stderr)
        return 1
    if not action.doAction(names.index("Press")):
        print(f"{key_name!r} refused its Press action", file=sys.stderr)
        return 1
    print("pressed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
