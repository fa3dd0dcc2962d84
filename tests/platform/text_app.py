#!/usr/bin/python3
"""A small GTK 3 document for the platform tests: a text view with two paragraphs (a bold word,
an italic word, a larger line) and an entry.

    text_app.py [--title TITLE] [--text TEXT] [--select START END] [--focus text|entry]

With --text the view holds TEXT alone, unformatted, in a large font (easy to recognise on screen).

Prints "ready" once its window is shown with the requested focus and selection. Then answers
lines on standard input:
    clipboard   -> "clipboard <json>" with the clipboard's text (null when it holds none)
    offer JSON  -> takes the clipboard with the formats of JSON, an object of target names and
                   their data in base64 (served with the target as its type), and answers
                   "offered" ("offer refused" when the clipboard could not be taken)
    paste NAME  -> "paste <json>": {"type": ..., "data": base64} of the clipboard's target NAME,
                   or null when it is not there
    ping        -> "pong" (everything the app received before it has been handled)
    stall MS    -> "stalling", then keeps its main loop busy for MS milliseconds (nothing it
                   receives meanwhile is handled)
    focus text|entry [START END]
                -> moves the focus to the view or the entry, selects START..END in it, and
                   answers "focused" once its accessible says so
    await active|inactive
                -> "active" or "inactive" once the window is (no longer) the active one
and prints "copied" whenever the text view copies its selection.
"""
import argparse
import base64
import json
import sys
import time

import gi

gi.require_version("Atk", "1.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Atk, GLib, Gdk, Gtk  # noqa: E402

FIRST = "Plain start with a bold word and an italic word."
SECOND = "A larger line follows here."


def say(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="Report - Text App")
    parser.add_argument("--text")
    parser.add_argument("--select", nargs=2, type=int, metavar=("START", "END"))
    parser.add_argument("--focus", choices=("text", "entry"), default="text")
    args = parser.parse_args()

    GLib.set_prgname("nelta-text-app")
    Gdk.set_program_class("NeltaTextApp")
    window = Gtk.Window(title=args.title)
    window.set_default_size(600, 300)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    window.add(box)

    buffer = Gtk.TextBuffer()
    bold = buffer.create_tag("bold", weight=700)
    italic = buffer.create_tag("italic", style=2)  # Pango.Style.ITALIC
    large = buffer.create_tag("large", size_points=20)

    def tag_words(tag, words, paragraph=FIRST, base=0):
        start = paragraph.index(words) + base
        buffer.apply_tag(tag, buffer.get_iter_at_offset(start),
                         buffer.get_iter_at_offset(start + len(words)))

    if args.text is None:
        buffer.set_text(FIRST + "\n" + SECOND)
        tag_words(bold, "bold word")
        tag_words(italic, "italic word")
        tag_words(large, SECOND, SECOND, len(FIRST) + 1)
    else:
        buffer.set_text(args.text)
        buffer.apply_tag(large, buffer.get_start_iter(), buffer.get_end_iter())

    view = Gtk.TextView(buffer=buffer)
    if args.text is not None:
        view.set_wrap_mode(Gtk.WrapMode.WORD)
    view.connect("copy-clipboard", lambda *_: say("copied"))
    entry = Gtk.Entry(text="an entry line")
    box.pack_start(view, True, True, 0)
    box.pack_start(entry, False, False, 0)

    offered = {}

    def serve(_widget, selection_data, _info, _time):
        target = selection_data.get_target()
        if target.name() in offered:
            selection_data.set(target, 8, offered[target.name()])

    window.connect("selection-get", serve)

    def offer(formats):
        offered.clear()
        offered.update({name: base64.b64decode(data) for name, data in formats.items()})
        Gtk.selection_clear_targets(window, Gdk.SELECTION_CLIPBOARD)
        for info, name in enumerate(offered):
            Gtk.selection_add_target(window, Gdk.SELECTION_CLIPBOARD, Gdk.Atom.intern(name, False),
                                     info)
        taken = Gtk.selection_owner_set(window, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME)
        return "offered" if taken else "offer refused"

    def paste(name):
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        data = clipboard.wait_for_contents(Gdk.Atom.intern(name, False))
        if data is None or data.get_length() < 0:
            return None
        return {"type": data.get_data_type().name(),
                "data": base64.b64encode(data.get_data()).decode("ascii")}

    def on_stdin(channel, condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if command == "clipboard":
            text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
            say("clipboard " + json.dumps(text))
        elif command.startswith("offer "):
            say(offer(json.loads(command[len("offer "):])))
        elif command.startswith("paste "):
            say("paste " + json.dumps(paste(command[len("paste "):])))
        elif command == "ping":
            say("pong")
        elif command.startswith("stall "):
            say("stalling")
            time.sleep(int(command.split()[1]) / 1000)
        elif command.startswith("focus "):
            parts = command.split()
            target = entry if parts[1] == "entry" else view
            target.grab_focus()
            if len(parts) == 4:
                start, end = int(parts[2]), int(parts[3])
                if target is entry:
                    entry.select_region(start, end)
                else:
                    buffer.select_range(buffer.get_iter_at_offset(start),
                                        buffer.get_iter_at_offset(end))

            # The toolkit marks the accessible focused a moment after the widget.
            def check_focused():
                states = target.get_accessible().ref_state_set()
                if states.contains_state(Atk.StateType.FOCUSED):
                    say("focused")
                    return False
                return True

            if check_focused():
                GLib.timeout_add(5, check_focused)
        elif command.startswith("await "):
            wanted = command.split()[1]

            def check():
                if window.is_active() == (wanted == "active"):
                    say(wanted)
                    return False
                return True

            if check():
                GLib.timeout_add(10, check)
        return True

    announced = []

    def announce():
        if announced:
            return False
        target = view if args.focus == "text" else entry
        target.grab_focus()
        if args.select:
            start, end = args.select
            buffer.select_range(buffer.get_iter_at_offset(start), buffer.get_iter_at_offset(end))
        if window.is_active() and target.has_focus():
            announced.append(True)
            say("ready")
            return False
        return True

    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    GLib.timeout_add(50, announce)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    Gtk.main()


if __name__ == "__main__":
    main()
