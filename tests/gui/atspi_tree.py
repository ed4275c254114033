#!/usr/bin/python3
"""Prints, as JSON, the accessibility tree of one process as the desktop's accessibility bus
(AT-SPI) shows it to a screen reader: every object's role, name, description, states and value.
It only reads: no input is sent. Waits until the tree holds an object that matches `until`, a
JSON object of a role, a name, a text start ("text") or a whole text ("is"), and states it has, e.g.
{"role": "push button", "name": "Play", "states": ["focused"]}; prints the last tree read.

Usage: atspi_tree.py PID UNTIL [TIMEOUT_SECONDS]
"""
import json
import sys
import time

import pyatspi


def node(accessible, depth=0):
    if depth > 60:
        return None
    try:
        value = accessible.queryValue().currentValue
    except NotImplementedError:
        value = None
    try:
        text = accessible.queryText().getText(0, -1) if accessible.childCount == 0 else ""
    except NotImplementedError:
        text = ""
    entry = {
        "role": accessible.getRoleName(),
        "text": text,
        "name": accessible.name or "",
        "description": accessible.description or "",
        "states": sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates()),
        "value": value,
        "children": [],
    }
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            sub = node(child, depth + 1)
            if sub is not None:
                entry["children"].append(sub)
    return entry


def flat(entry):
    yield entry
    for child in entry["children"]:
        yield from flat(child)


def matches(entry, until):
    return (
        entry["role"] == until.get("role", entry["role"])
        and entry["name"] == until.get("name", entry["name"])
        and entry["text"].startswith(until.get("text", ""))
        and entry["text"] == until.get("is", entry["text"])
        and set(until.get("states", [])) <= set(entry["states"])
    )


def main():
    pid, until = int(sys.argv[1]), json.loads(sys.argv[2])
    deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60)
    tree = None
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                tree = node(app)
            except Exception as error:  # the application may still be registering its objects
                print(f"not yet: {error!r}", file=sys.stderr)
                tree = None
                continue
            if any(matches(e, until) for e in flat(tree)):
                print(json.dumps(tree))
                return 0
        time.sleep(0.5)
    print(json.dumps(tree))
    return 1


if __name__ == "__main__":
    sys.exit(main())
