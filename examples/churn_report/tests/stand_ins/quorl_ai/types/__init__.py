"""Stand-in for quorl_ai.types: what quorl_shared's summary card imports.

The card checks each field against these five classes, and reads the
result's log through Log.get; here no result has log entries.
"""


class Dataset:
    pass


class Model:
    pass


class Features:
    pass


class Hyperparameters:
    pass


class Disparity:
    pass


class Log:
    @staticmethod
    def get(quorl_id=None, for_display=None, max_records=None):
        return []
