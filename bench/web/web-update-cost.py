#!/usr/bin/python3
# What a rendering update of the desktop's web view costs, whatever the page does: CPU of the whole
# tree (this program as the window, WebKit's web and network processes) for a static page of 1200 x 742
# px that changes a few small texts in a given pattern, set up as the app's view (ephemeral context,
# hardware acceleration off). Each pattern runs in fresh processes, its rounds alternating with the
# others'.
#   xvfb-run -a bench/web/web-update-cost.py [ROUNDS] [SECONDS]
# Patterns: "idle" changes nothing; "one" one text once a second; "same x4" the same text four times a
# second; "corners apart" four texts in the corners, each once a second, a quarter second apart (four
# small updates a second); "corners together" the four at once, once a second (one update a second
# around the whole view); "corners together x4" the same four times a second.
# Figures for docs/performance.md, never assertions.
import os
import subprocess
import sys

PATTERNS = ['idle', 'one', 'same x4', 'corners apart', 'corners together', 'corners together x4']

PAGE = '''<!doctype html><html><head><style>
body{margin:0;font:14px sans-serif;width:1200px;height:742px;position:relative;overflow:hidden}
.v{position:absolute;width:90px;height:20px}
</style></head><body>
<div class=v id=a style="left:10px;top:60px"></div><div class=v id=b style="left:1090px;top:60px"></div>
<div class=v id=c style="left:10px;top:700px"></div><div class=v id=d style="left:1090px;top:700px"></div>
<div class=v id=e style="left:500px;top:300px"></div>
<script>
const set = (id) => { document.getElementById(id).textContent = (Math.random() * 100).toFixed(2); };
const corners = ['a', 'b', 'c', 'd'];
const every = (ms, f) => setInterval(f, ms);
switch (PATTERN) {
  case 'one': every(1000, () => set('e')); break;
  case 'same x4': every(250, () => set('e')); break;
  case 'corners apart': corners.forEach((id, i) => setTimeout(() => every(1000, () => set(id)), i * 250)); break;
  case 'corners together': every(1000, () => corners.forEach(set)); break;
  case 'corners together x4': every(250, () => corners.forEach(set)); break;
}
</script></body></html>'''


def tree_ticks(pid):
    pids = [pid] + [int(p) for p in subprocess.run(['pgrep', '-P', str(pid)], capture_output=True,
                                                     text=True).stdout.split()]
    total = 0
    for p in pids:
        try:
            with open(f'/proc/{p}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def child(pattern, seconds):
    import json
    import time
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('WebKit2', '4.1')
    from gi.repository import GLib, Gtk, WebKit2

    view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_ephemeral())
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window()
    window.set_default_size(1200, 742)
    window.add(view)
    window.show_all()
    view.load_html(PAGE.replace('PATTERN', json.dumps(pattern)), 'about:blank')
    state = {}

    def start():
        state['ticks'], state['wall'] = tree_ticks(os.getpid()), time.monotonic()
        GLib.timeout_add(int(seconds * 1000), stop)
        return False

    def stop():
        used = (tree_ticks(os.getpid()) - state['ticks']) / os.sysconf('SC_CLK_TCK')
        print(f'{100 * used / (time.monotonic() - state["wall"]):.2f}')
        Gtk.main_quit()
        return False

    GLib.timeout_add(5000, start)  # the page loaded and settled
    Gtk.main()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    # The app's web processes run without the optimising script compilers; so do these.
    env = dict(os.environ, LANG='en_US.UTF-8', NO_AT_BRIDGE='1', JSC_useDFGJIT='false')
    results = {p: [] for p in PATTERNS}
    for _ in range(rounds):
        for pattern in PATTERNS:
            out = subprocess.run([sys.executable, __file__, '--child', pattern, str(seconds)], env=env,
                                 capture_output=True, text=True, timeout=seconds + 60).stdout.strip()
            results[pattern].append(out or 'failed')
    print(f'| pattern | CPU of the tree over {seconds:.0f} s (% of one core), per round |')
    print('|---|---|')
    for pattern, figures in results.items():
        print(f'| {pattern} | {", ".join(figures)} |')


if __name__ == '__main__':
    if '--child' in sys.argv:
        i = sys.argv.index('--child')
        child(sys.argv[i + 1], float(sys.argv[i + 2]))
    else:
        main()
