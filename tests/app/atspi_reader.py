#!/usr/bin/env python3
"""Reads the utility's window over the accessibility bus, as a screen reader does.

Usage: atspi_reader.py APPLICATION-NAME SECONDS

Waits for the application and for its "FLASH!" button to be enabled, prints every object of
its tree, presses "FLASH!" through the button's action, and prints each value the progress bar
announces until it reaches 100 or the time is up. One JSON object a line:
  {"kind": "node", "depth": 2, "role": "check box", "name": "Flash COM1", ...}
  {"kind": "value", "role": "progress bar", "name": "Flash Progress:", "value": 33}
  {"kind": "end", "reason": "full" | "timeout" | "no application" | "no FLASH!"}
"""

import json
import sys
import time

import pyatspi
from gi.repository import GLib


def say(**record):
    print(json.dumps(record), flush=True)


def find_application(name, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def states(node):
    s = node.getState()
    return {
        "focusable": s.contains(pyatspi.STATE_FOCUSABLE),
        "enabled": s.contains(pyatspi.STATE_ENABLED),
        "showing": s.contains(pyatspi.STATE_SHOWING),
    }


def value_of(node):
    try:
        return node.queryValue().currentValue
    except NotImplementedError:
        return None


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return None


def walk(node, depth):
    say(kind="node", depth=depth, role=node.getRoleName(), name=node.name,
        value=value_of(node), text=text_of(node), **states(node))
    for child in node:
        if child is not None:
            walk(child, depth + 1)


def flash_button(app, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        matches = pyatspi.findAllDescendants(
            app, lambda n: n.getRoleName() == "push button" and n.name == "FLASH!")
        if matches and matches[0].getState().contains(pyatspi.STATE_ENABLED):
            return matches[0]
        time.sleep(0.3)
    return None


def main():
    name, seconds = sys.argv[1], float(sys.argv[2])
    app = find_application(name, 20)
    if app is None:
        say(kind="end", reason="no application")
        return
    button = flash_button(app, 30)
    if button is None:
        say(kind="end", reason="no FLASH!")
        return
    walk(app, 0)

    def on_value(event):
        source = event.source
        if source is None or source.getRoleName() != "progress bar":
            return
        value = value_of(source)
        say(kind="value", role=source.getRoleName(), name=source.name, value=value)
        if value is not None and value >= 100:
            say(kind="end", reason="full")
            pyatspi.Registry.stop()

    def time_up():
        say(kind="end", reason="timeout")
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_value, "object:property-change:accessible-value")
    GLib.timeout_add(int(seconds * 1000), time_up)
    # Pressed once the main loop runs, so that no announcement is missed.
    GLib.idle_add(lambda: button.queryAction().doAction(0) and False)
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
