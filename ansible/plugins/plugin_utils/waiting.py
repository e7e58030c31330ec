# -*- coding: utf-8 -*-
# The one thing the collection's strategies change in Ansible's own: while every worker is busy,
# the controller sleeps until one of them ends, instead of looking for a free one every 0.1 ms. A
# camera's save holds its worker for over a second, and at a few forks that polling cost the
# controller more CPU than the cameras' work.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from multiprocessing.connection import wait


class WaitsForAWorker:
    """Mixed in before one of Ansible's strategies."""

    def _queue_task(self, host, task, task_vars, play_context):
        # The strategy's own loop then finds the worker that ended at once. A throttled task,
        # which may use only some of the workers, keeps the strategy's polling.
        busy = [worker for worker in self._workers if worker is not None and worker.is_alive()]
        if busy and len(busy) == len(self._workers) and not task.throttle:
            wait([worker.sentinel for worker in busy])
        super(WaitsForAWorker, self)._queue_task(host, task, task_vars, play_context)
