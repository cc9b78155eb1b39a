"""A Session while one of its calls runs: closed from another thread or
from the call's own progress callback, called again meanwhile, and
stopped by Ctrl-C or by an exception from the callback."""
import os
import signal
import sys
import threading
import time

import pytest

from vellix import flash
from vellix import Cancelled, FlashError, HexImage, Session

# Device i + 1 of the twin, named as the system names it (vellix_flash_sim.h).
DEVICE = ("\\\\?\\hid#vid_04d8&pid_003c#{}&simulated#{{4d1e55b2-f16f-11cf-88cb-001111000030}}"
          if sys.platform == "win32" else "/dev/hidraw{}")
ABSENT = DEVICE.format(9)


def wait_until(condition):
    while not condition():
        time.sleep(0.001)


def held_inside(flash_library, session, call, meanwhile):
    """Runs call() on a thread of its own and holds it inside the library
    while meanwhile() runs: a flash of device 1 on another session, whose
    progress callback keeps the simulated system's lock (every call of the
    twin takes its turn under it), waits there until the call has begun and
    runs meanwhile(), which may give threads to wait for. Returns what
    call() returned or raised."""
    outcome, threads = [], []

    def run_call():
        try:
            outcome.append(call())
        except Exception as e:  # noqa: BLE001 - the test looks at it
            outcome.append(e)

    def gate_progress(done, _total):
        if done == 5:
            threads.append(threading.Thread(target=run_call))
            threads[-1].start()
            wait_until(lambda: session.busy)
            threads.extend(meanwhile())

    def gate():
        with Session(flash_library) as g:
            g.open(DEVICE.format(2))
            g.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=gate_progress)

    # Not on the main thread: there a call runs on a thread of its own, and
    # the lock would not be this callback's.
    threads.append(threading.Thread(target=gate))
    threads[-1].start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    return outcome[0]


def closed(session):
    try:
        session.message
    except ValueError:
        return True
    return False


CALLS = [
    pytest.param(False, lambda s, _image: s.open(ABSENT, wait=60), "no device 04D8:003C appeared", id="open(wait)"),
    pytest.param(True, lambda s, image: s.flash(image), 422, id="flash"),
    pytest.param(True, lambda s, _image: s.erase(), None, id="erase"),
]


@pytest.mark.parametrize("opened, call, alone", CALLS)
def test_a_close_from_another_thread_cancels_the_call_and_waits_for_its_end(flash_library, flash_sim, opened,
                                                                            call, alone):
    flash_sim.set_devices(2)
    image = HexImage(flash_library, os.environ["VELLIX_SAMPLE_HEX"])  # loaded before, outside the call
    s = Session(flash_library)
    if opened:
        s.open(DEVICE.format(1))
    closer = threading.Thread(target=s.close_session)
    waiting = []

    def meanwhile():
        closer.start()
        wait_until(lambda: closed(s))  # once the close has begun, the session takes no call
        time.sleep(0.05)
        waiting.append(closer.is_alive())
        return [closer]

    outcome = held_inside(flash_library, s, lambda: call(s, image), meanwhile)
    assert waiting == [True], "the close waits while the call is held"
    assert isinstance(outcome, Cancelled), outcome
    assert flash_sim.read_flash(0, 16) == b"\xff" * 16 and flash_sim.open_handles() == 0
    with pytest.raises(ValueError, match="closed"):
        s.erase()


@pytest.mark.parametrize("opened, call, alone", CALLS)
def test_a_call_from_another_thread_meanwhile_is_refused_as_busy(flash_library, flash_sim, opened, call, alone):
    flash_sim.set_devices(2)
    image = HexImage(flash_library, os.environ["VELLIX_SAMPLE_HEX"])
    refused = []
    with Session(flash_library) as s:
        if opened:
            s.open(DEVICE.format(1))

        def meanwhile():
            for other in (s.version, s.erase, lambda: s.flash(image),
                          lambda: s.open(wait=1)):
                with pytest.raises(FlashError) as e:
                    other()
                refused.append((e.value.result, e.value.message))
            return []

        outcome = held_inside(flash_library, s, lambda: call(s, image), meanwhile)
        assert refused == [(flash.INVALID_ARGUMENT, flash.BUSY_MESSAGE)] * 4
        if isinstance(alone, str):
            assert isinstance(outcome, FlashError) and alone in outcome.message, outcome
        else:
            assert outcome == alone, outcome
        assert len(s.devices()) == 2  # free again once the call has ended


def test_a_close_from_the_progress_callback_stops_the_flash_and_frees_the_session_as_it_ends(flash_library,
                                                                                            flash_sim):
    s = Session(flash_library)
    s.open()

    def progress(done, _total):
        if done == 10:
            s.close_session()
            with pytest.raises(ValueError, match="closed"):
                s.version()

    with pytest.raises(Cancelled) as e:
        s.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=progress)
    assert "cancelled before record 11" in e.value.message
    assert flash_sim.open_handles() == 0
    with pytest.raises(ValueError, match="closed"):
        s.records_acknowledged


def test_leaving_with_while_another_thread_flashes_cancels_its_flash_first(flash_library, flash_sim):
    outcome = []
    inside = threading.Event()
    with Session(flash_library) as s:
        s.open()

        def progress(done, _total):
            if done == 20:
                inside.set()
                wait_until(lambda: closed(s))  # until the close has begun

        def worker():
            try:
                s.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=progress)
            except Cancelled as e:
                outcome.append(e)

        t = threading.Thread(target=worker)
        t.start()
        inside.wait(60)
    t.join(60)
    assert outcome and "cancelled before record 21" in outcome[0].message, outcome
    assert flash_sim.open_handles() == 0


@pytest.mark.parametrize("error, propagates", [
    pytest.param(KeyboardInterrupt(), True, id="KeyboardInterrupt"),
    pytest.param(SystemExit(3), True, id="SystemExit"),
    pytest.param(ValueError("bad board"), False, id="ValueError"),
    pytest.param(FlashError(flash.REFUSED, "a FlashError of its own"), False, id="FlashError"),
])
@pytest.mark.parametrize("where", ["main thread", "another thread"])
def test_an_exception_from_the_progress_callback_stops_the_flash(flash_library, flash_sim, error, propagates,
                                                                  where):
    def progress(done, _total):
        if done == 3:
            raise error

    outcome = []

    def run():
        with Session(flash_library) as s:
            s.open()
            try:
                s.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=progress)
            except BaseException as e:  # noqa: B036 - the test looks at it
                outcome.append(e)
            outcome.append(s.records_acknowledged)
            s.erase()  # the callback's cancel does not outlive its flash

    if where == "main thread":
        run()
    else:
        t = threading.Thread(target=run)
        t.start()
        t.join(60)
    raised, acknowledged = outcome
    if propagates:
        assert raised is error, "it comes out as it is"
    else:
        assert isinstance(raised, Cancelled) and raised.__cause__ is error
    assert acknowledged == 3


def test_ctrl_c_ends_a_wait_for_a_device_at_once(real_flash_library):
    s = Session(real_flash_library)
    over = threading.Event()

    def interrupt():
        # Once a call runs, and a moment more for it to be inside the wait;
        # a Ctrl-C that comes before, the test tries again.
        while not over.is_set():
            wait_until(lambda: over.is_set() or s.busy)
            time.sleep(0.2)
            if not over.is_set():
                os.kill(os.getpid(), signal.SIGINT)
            wait_until(lambda: over.is_set() or not s.busy)

    threading.Thread(target=interrupt, daemon=True).start()
    for _ in range(20):
        start = time.monotonic()
        try:
            s.open(wait=30)
        except KeyboardInterrupt:
            if s.message == "cancelled while waiting for a device":
                break
    over.set()
    print(f"\nCtrl-C ended a 30 s wait for a device after {time.monotonic() - start:.3f} s")
    assert s.message == "cancelled while waiting for a device"
    s.close_session()


def test_ctrl_c_stops_a_flash_at_its_next_safe_point(flash_library, flash_sim):
    def progress(done, _total):
        if done == 30:
            os.kill(os.getpid(), signal.SIGINT)

    with Session(flash_library) as s:
        s.open()
        with pytest.raises(KeyboardInterrupt):
            s.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=progress)
        assert 30 <= s.records_acknowledged < 422
        s.erase()
