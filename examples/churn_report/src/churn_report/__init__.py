"""Churn report: the share of customers who left, from an uploaded table."""
import attr
import sqlalchemy as sa

from quorl_shared import db
from quorl_shared.types import QuorlType

# The package's own tables. quorl_shared builds only its own schema, so
# create_tables() makes these.
metadata = sa.MetaData()


@db.mapper_registry.mapped
@attr.s
class ChurnReport(QuorlType):
    """Customers and churned customers of one uploaded table."""

    __table__ = sa.Table(
        "churn_report",
        metadata,
        *QuorlType.id_columns(),
        sa.Column("blob_id", sa.String(db.ID_LEN)),
        sa.Column("customers", sa.Integer),
        sa.Column("churned", sa.Integer),
        sa.Column("rate", sa.Float),
        *QuorlType.common_columns(),
    )

    blob_id = attr.ib(default=None)
    customers = attr.ib(default=0)
    churned = attr.ib(default=0)
    rate = attr.ib(default=0.0)

    @classmethod
    def of_frame(cls, frame, blob_id=None):
        """The report of a table with a true/false column "churned"."""
        if "churned" not in frame.columns:
            raise ValueError(f"Data {blob_id} has no column 'churned'")
        customers, churned = len(frame), int(frame["churned"].sum())
        return cls(blob_id, customers, churned, churned / customers if customers else 0.0)


def create_tables(engine=None):
    """Create the package's tables where they are missing (on db.engine by default)."""
    metadata.create_all(engine or db.engine)
