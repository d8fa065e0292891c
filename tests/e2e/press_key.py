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


def find_object(application_name, name, role):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        if application is None or application.name != application_name:
            continue
        found = pyatspi.findDescendant(application, lambda a: a is not None and a.name == name and a.getRole() == role)
        if found is not None:
            return found
    return None


def wait_for_object(application_name, name, role, seconds):
    """The object named NAME with ROLE in APPLICATION, once it is offered; None after SECONDS."""
    deadline = time.monotonic() + seconds
    # The application joins the bus a moment after its window shows.
    while True:
        try:
            found = find_object(application_name, name, role)
        except Exception:  # an application still setting up its objects answers with errors
            found = None
        if found is not None or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def main():
    application_name, key_name = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    key = wait_for_object(application_name, key_name, pyatspi.ROLE_PUSH_BUTTON, seconds)
    if key is None:
        print(f"no push button {key_name!r} in {application_name!r} on the accessibility bus", file=sys.stderr)
        return 1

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
