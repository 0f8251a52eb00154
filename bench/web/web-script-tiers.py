#!/usr/bin/python3
# Script work of the pages' charts in WebKit (the web view the desktop app uses), per script-compiler
# setting: a recording chart (plotly, 8 channels x 2400 points), live-trend redraws (uPlot, 2 charts of
# 4 x 500 points) and the parsing of a batch of readings; milliseconds per draw or batch.
#   xvfb-run -a bench/web/web-script-tiers.py      (needs frontend/node_modules: npm ci in frontend)
# Each setting runs in a fresh web process, since the script engine reads its options when it starts.
# Figures for docs/performance.md, never assertions.
import json
import os
import subprocess
import sys

SETTINGS = {
    'all compilers': {},
    'no optimising compilers (the app)': {'JSC_useDFGJIT': 'false'},
    'interpreter only': {'JSC_useJIT': 'false'},
}
HERE = os.path.dirname(os.path.abspath(__file__))


def child():
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('WebKit2', '4.1')
    from gi.repository import GLib, Gtk, WebKit2

    view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_ephemeral())
    settings = view.get_settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    settings.set_allow_file_access_from_file_urls(True)
    window = Gtk.Window()
    window.set_default_size(1250, 900)
    window.add(view)
    window.show_all()

    def on_title(*_):
        title = view.get_title() or ''
        if title.startswith('DONE '):
            print(title[5:])
            Gtk.main_quit()

    view.connect('notify::title', on_title)
    view.load_uri('file://' + os.path.join(HERE, 'web-script-tiers.html'))
    GLib.timeout_add_seconds(120, Gtk.main_quit)
    Gtk.main()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    # The chart library builds a number format from the page language when it loads.
    env = dict(os.environ, LANG='en_US.UTF-8', NO_AT_BRIDGE='1')
    print('| setting | recording chart draw (ms) | live trend redraw (ms) | batch of readings (ms) |')
    print('|---|---|---|---|')
    for _ in range(rounds):
        for name, extra in SETTINGS.items():
            out = subprocess.run([sys.executable, __file__, '--child'], env=dict(env, **extra),
                                 capture_output=True, text=True, timeout=180).stdout.strip()
            try:
                r = json.loads(out)
                print(f"| {name} | {r['plotly']:.0f} | {r['uplot']:.2f} | {r['batch']:.3f} |")
            except (ValueError, KeyError):
                print(f'| {name} | failed: {out or "no output"} | | |')


if __name__ == '__main__':
    child() if '--child' in sys.argv else main()
