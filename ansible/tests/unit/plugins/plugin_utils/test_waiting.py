# -*- coding: utf-8 -*-
# The strategies' wait for a worker: with every worker busy, the controller blocks once on all
# their sentinels and hands the task on only when one has ended; otherwise, and for a throttled
# task, it leaves the queueing to Ansible's strategy as it is.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.sensorcgi.camera.plugins.plugin_utils import waiting


class Worker:
    def __init__(self, alive):
        # What the wait is given stands for its worker, so that the fake wait can end it.
        self.sentinel = self
        self.alive = alive
        self.looked_at = 0

    def is_alive(self):
        self.looked_at += 1
        return self.alive


class Task:
    def __init__(self, throttle=0):
        self.throttle = throttle


class Strategy:
    """Stands for Ansible's strategy: its _queue_task records whether a worker was free."""

    def __init__(self, workers):
        self._workers = workers
        self.queued = []

    def _queue_task(self, host, task, task_vars, play_context):
        self.queued.append((host, any(w is None or not w.alive for w in self._workers)))


class Waiting(waiting.WaitsForAWorker, Strategy):
    pass


@pytest.fixture
def waits(monkeypatch):
    """The sentinels of each wait; the wait ends the first worker waited on."""
    seen = []

    def wait(sentinels):
        seen.append(list(sentinels))
        sentinels[0].alive = False
        return [sentinels[0]]

    monkeypatch.setattr(waiting, "wait", wait)
    return seen


def test_with_every_worker_busy_it_waits_once_for_any_to_end(waits):
    workers = [Worker(alive=True), Worker(alive=True), Worker(alive=True)]
    strategy = Waiting(workers)
    strategy._queue_task("cam1", Task(), {}, None)
    assert waits == [workers]
    assert strategy.queued == [("cam1", True)]
    assert [w.looked_at for w in workers] == [1, 1, 1]


@pytest.mark.parametrize("workers,task", [
    ([Worker(alive=True), Worker(alive=False)], Task()),
    ([Worker(alive=True), None], Task()),
    ([Worker(alive=True), Worker(alive=True)], Task(throttle=1)),
], ids=["one ended", "one never started", "throttled"])
def test_otherwise_the_strategy_queues_as_it_does(waits, workers, task):
    strategy = Waiting(workers)
    strategy._queue_task("cam1", task, {}, None)
    assert waits == []
    assert [host for host, dummy in strategy.queued] == ["cam1"]
