"""Test stand-in for ``quorl_ai.types``.

Only what quorl_shared's summary card relies on: the five result classes with
the members the card reads, and ``Log.get`` answering from ``Log.entries``,
which tests fill (and reset) themselves. ``Log.calls`` records each query.
"""


class Dataset:
    def __init__(self, id, framework_type, frame=None, predictions=None):
        self.id = id
        self.framework_type = framework_type
        self.frame = frame
        self.predictions = predictions


class Model:
    def __init__(self, id, title, model_type):
        self.id = id
        self.title = title
        self.model_type = model_type


class Features:
    def __init__(self, training):
        self._training = training

    def training(self):
        return self._training


class Hyperparameters:
    def __init__(self, short_summary):
        self._short_summary = short_summary

    def short_summary(self):
        return self._short_summary


class Disparity:
    pass


class LogRecord:
    """An entry as the card reads it, plus the two columns the query filters on."""

    def __init__(self, id, text, log_level, quorl_id, for_display=True):
        self.id = id
        self.text = text
        self.log_level = log_level
        self.quorl_id = quorl_id
        self.for_display = for_display


class Log(list):
    entries = []
    calls = []

    @staticmethod
    def get(quorl_id=None, max_records=None, for_display=None):
        Log.calls.append({"quorl_id": quorl_id, "max_records": max_records, "for_display": for_display})
        return Log(
            e
            for e in Log.entries
            if (not quorl_id or e.quorl_id == quorl_id)
            and (not isinstance(for_display, bool) or e.for_display == for_display)
        )
