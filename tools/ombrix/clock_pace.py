"""`ClockPace` and `PacedControl`: a virtual-time clock that someone watching can pause and speed up.

`PacedControl` stands in for an `EtherControl`: every `go` and `go until` moves the clock in steps,
waits while the pace is paused and keeps to its speed (simulated seconds per real second; None: as
fast as the nodes go). Whoever drives the clock (the launcher's loop or a scenario) is unchanged.
"""

import threading
import time

from .ether_control import parse_duration

PACE_STEP = parse_duration("100ms")


def _ns(duration):
    return duration if isinstance(duration, int) else parse_duration(duration)


class ClockPace:
    def __init__(self, speed=None):
        self.speed = speed
        self.now_ns = 0
        self._running = threading.Event()
        self._running.set()
        self._base = None  # (simulated ns, real monotonic s) the speed is counted from

    @property
    def paused(self):
        return not self._running.is_set()

    def pause(self):
        self._running.clear()

    def go(self):
        self._base = None
        self._running.set()

    def set_speed(self, speed):
        self.speed = speed if speed and speed > 0 else None
        self._base = None

    def before_step(self):
        self._running.wait()

    def after_step(self, now_ns):
        self.now_ns = now_ns
        if not self.speed:
            return
        if self._base is None:
            self._base = (now_ns, time.monotonic())
            return
        sim_ns, real_s = self._base
        ahead = (now_ns - sim_ns) / 1e9 / self.speed - (time.monotonic() - real_s)
        if ahead > 0:
            time.sleep(ahead)

    def state(self):
        return {"now_ms": self.now_ns / 1e6, "paused": self.paused, "speed": self.speed}


class PacedControl:
    def __init__(self, control, pace, step=PACE_STEP):
        self.control, self.pace, self.step = control, pace, step
        self.pace.now_ns = control.now()

    def go(self, duration, timeout=None):
        now = self.control.now()
        return self._run_until(now, now + _ns(duration))

    def go_until(self, instant, timeout=None):
        return self._run_until(self.control.now(), _ns(instant))

    def _run_until(self, now, instant_ns):
        while now < instant_ns:
            self.pace.before_step()
            now = self.control.go(min(self.step, instant_ns - now))
            self.pace.after_step(now)
        self.pace.now_ns = now
        return now

    def __getattr__(self, name):
        return getattr(self.control, name)
