"""Health checks under Wine's service control manager, on loopback only: the
sample launcher listens on a port of its own and answers HTTP with a chosen
status, stops answering after a while (a hang: its port closed, or
connections accepted and held without a word) or answers again later (a
recovery). A hang restarts the server through its stop command; a server
that recovers in time is left alone; a bad HealthCheck value is reported and
the server runs unprobed."""

import random
import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


_ports = random.Random().sample(range(20000, 40000), 20)


class HealthCheck(ServiceCase):
    def probed(self, check, *launcher, failures=2, **extra):
        """An installation whose server listens on a port of its own, probed
        every 5 s (the minimum) with check % port."""
        port = _ports.pop()
        inst = self.installation("-listen", str(port), *launcher)
        inst.set_text("HealthCheck", check % port)
        inst.check = check % port
        inst.set_dword("HealthCheckInterval", 5)
        inst.set_dword("HealthCheckTimeout", 2)
        inst.set_dword("HealthCheckFailures", failures)
        for name, value in extra.items():
            inst.set_dword(name, value)
        return inst

    def kinds(self, inst):
        return [r[0] for r in inst.records()]

    def test_a_hung_server_is_stopped_and_started_again(self):
        inst = self.probed("tcp://127.0.0.1:%d", "-hangafter", "3000")
        log = wine.WineLog()
        began = time.monotonic()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.assertTrue(wine.wait_for(lambda: self.kinds(inst)[:3] == ["start", "stop", "start"], 60),
                        self.kinds(inst))
        took = time.monotonic() - began
        self.assertGreaterEqual(took, 9, "two failed probes 5 s apart")
        self.assertLess(took, 30)
        failing = self.wait_for_event(log, inst, MSG_HEALTH_CHECK_FAILING)
        self.assertEqual(WARNING, failing[0].type)
        self.assertEqual([inst.check, "main", inst.name], failing[0].strings[:3])
        hung = self.wait_for_event(log, inst, MSG_SERVER_HUNG)
        self.assertEqual(["main", inst.name, "2", failing[0].strings[0]], hung[0].strings[:4])
        self.assertEqual([], self.events_of(log, inst, MSG_HEALTH_CHECK_RECOVERED))
        ids = [e.id for e in log.events(inst.name)]
        self.assertLess(ids.index(MSG_HEALTH_CHECK_FAILING), ids.index(MSG_SERVER_HUNG))
        self.assertEqual(1, ids.count(MSG_SERVER_HUNG), "one per hang")
        self.assertEqual(1, ids.count(MSG_HEALTH_CHECK_FAILING), "one per episode")

    def test_a_server_that_accepts_but_never_answers_is_stopped_and_started_again(self):
        # The acceptor lives, every worker is stuck: only an http:// check
        # sees it (a tcp:// one sees the port accept), and only because the
        # controller holds each probe to HealthCheckTimeout itself.
        inst = self.probed("http://127.0.0.1:%d/health", "-silentafter", "3000")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.assertTrue(wine.wait_for(lambda: self.kinds(inst)[:3] == ["start", "stop", "start"], 60),
                        self.kinds(inst))
        failing = self.wait_for_event(log, inst, MSG_HEALTH_CHECK_FAILING)
        self.assertEqual([inst.check, "main", inst.name, "no answer within 2 s"], failing[0].strings)
        hung = self.wait_for_event(log, inst, MSG_SERVER_HUNG)
        self.assertEqual(["main", inst.name, "2", inst.check], hung[0].strings[:4])
        self.assertTrue(hung[0].strings[4].startswith("no answer within 2 s"), hung[0].strings)
        ids = [e.id for e in log.events(inst.name)]
        self.assertEqual(1, ids.count(MSG_SERVER_HUNG), "one per hang")
        self.assertEqual(1, ids.count(MSG_HEALTH_CHECK_FAILING), "one per episode")

    def test_an_http_status_of_500_counts_as_failing(self):
        inst = self.probed("http://127.0.0.1:%d/health", "-httpstatus", "500")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        failing = self.wait_for_event(log, inst, MSG_HEALTH_CHECK_FAILING)
        self.assertEqual("HTTP status 500", failing[0].strings[3])
        self.assertTrue(wine.wait_for(lambda: self.kinds(inst)[:3] == ["start", "stop", "start"], 60),
                        self.kinds(inst))

    def test_a_server_that_recovers_in_time_is_left_alone(self):
        inst = self.probed("http://127.0.0.1:%d/", "-hangafter", "3000", "-recoverafter", "8000", failures=3)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_HEALTH_CHECK_FAILING)
        recovered = self.wait_for_event(log, inst, MSG_HEALTH_CHECK_RECOVERED)
        self.assertEqual(INFORMATION, recovered[0].type)
        time.sleep(6)
        self.assertEqual(["start"], self.kinds(inst), "no restart")
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_HUNG))
        self.assertEqual((RUNNING, 0, 0), inst.state())

    def test_a_hang_with_no_restart_ends_the_service(self):
        inst = self.probed("tcp://127.0.0.1:%d", "-hangafter", "1000", NoRestart=1)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_SERVER_HUNG)
        self.wait_for_event(log, inst, MSG_SERVER_ENDED_NO_RESTART)
        self.assertTrue(wine.wait_for(lambda: not inst.service_pids(), 30), "the service process ended")
        self.assertEqual(["start", "stop"], self.kinds(inst))

    def test_a_bad_value_is_reported_and_the_server_runs_unprobed(self):
        rows = [
            ("ftp://127.0.0.1:80", "the scheme is neither tcp:// nor http://"),
            ("tcp://127.0.0.1", "there is no port"),
            ("http://127.0.0.1:70000/", "the port is not a number from 1 to 65535"),
            ("tcp://:80", "there is no host"),
        ]
        for value, reason in rows:
            with self.subTest(value=value):
                inst = self.installation()
                inst.set_text("HealthCheck", value)
                log = wine.WineLog()
                inst.start()
                inst.wait_for_state(RUNNING, 60)
                found = self.wait_for_event(log, inst, MSG_HEALTH_CHECK_INVALID)
                self.assertEqual([inst.name, value, reason], found[0].strings)
                self.assertEqual(ERROR, found[0].type)
                inst.stop()
                inst.wait_for_state(STOPPED, 60)
                self.assertEqual(["start", "stop"], self.kinds(inst))


if __name__ == "__main__":
    unittest.main()
