# Pointer and keyboard for a headless gnome-shell through
# org.gnome.Mutter.RemoteDesktop. The session lives as long as this process;
# it reads one command per line from the FIFO argv[3] and answers each on
# standard output with "done" or "error" and the line:
#   to X Y | rel DX DY | button CODE 1|0 | key EVDEVCODE 1|0 | sleep SECONDS
# X Y are stage coordinates; argv[1] is the stage's size "W H" and argv[2]
# the number of monitors (laid out left to right).
import os
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
desktop = bus.get_object('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop')
path = desktop.CreateSession(dbus_interface='org.gnome.Mutter.RemoteDesktop')
session = dbus.Interface(bus.get_object('org.gnome.Mutter.RemoteDesktop', path),
                         'org.gnome.Mutter.RemoteDesktop.Session')
session.Start()
width, height = (int(v) for v in sys.argv[1].split())
monitors = int(sys.argv[2])
fifo = sys.argv[3]


def to(x, y):
    # Absolute motion needs a screen-cast stream; relative motion from the
    # bottom-right corner does without. Not from the top-left: the hot
    # corner's pointer barriers swallow motion starting there. A jump past
    # every monitor stops at the current one's edge, so the corner is
    # reached one monitor at a time; two motions in one frame are merged.
    for i in range(monitors):
        if i:
            session.NotifyPointerMotionRelative(1.0, 0.0)
            time.sleep(0.05)
        session.NotifyPointerMotionRelative(100000.0, 100000.0)
        time.sleep(0.1)
    session.NotifyPointerMotionRelative(float(x) - width + 1, float(y) - height + 1)


def run(words):
    if words[0] == 'to':
        to(words[1], words[2])
    elif words[0] == 'rel':
        session.NotifyPointerMotionRelative(float(words[1]), float(words[2]))
    elif words[0] == 'button':
        session.NotifyPointerButton(int(words[1]), words[2] == '1')
    elif words[0] == 'key':
        session.NotifyKeyboardKeycode(dbus.UInt32(int(words[1])), words[2] == '1')
    elif words[0] == 'sleep':
        time.sleep(float(words[1]))
    else:
        raise ValueError('unknown command')


def readable(fd, condition):
    data = os.read(fd, 65536)
    if not data:  # the writer closed: wait for the next one
        os.close(fd)
        GLib.io_add_watch(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK), GLib.IO_IN | GLib.IO_HUP, readable)
        return False
    for line in data.decode().splitlines():
        if not line.split():
            continue
        try:
            run(line.split())
            print('done', line, flush=True)
        except Exception as e:  # noqa: BLE001 - reported to the caller
            print('error', line, e, flush=True)
    return True


GLib.io_add_watch(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK), GLib.IO_IN | GLib.IO_HUP, readable)
print('ready', path, flush=True)
GLib.MainLoop().run()
