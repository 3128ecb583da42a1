"""The package's REST routes on quorl_shared's app_api.

Importing this module imports quorl_shared._api, which opens the database:
choose it first (QUORL_DB_ENGINE_URL, settings.toml or db.set_db).
"""
from typing import Optional

from fastapi import Depends, HTTPException
from pydantic import BaseModel
from sqlalchemy.orm import Session

import quorl_shared._api  # noqa: F401  (the service's routes; opens the database)
from quorl_shared import app_api
from quorl_shared._api._api_shared import get_db
from quorl_shared.types import Blob

from churn_report import ChurnReport, create_tables

create_tables()


class ChurnReportOut(BaseModel):
    id: str
    blob_id: Optional[str]
    customers: int
    churned: int
    rate: float

    class Config:
        orm_mode = True


@app_api.post("/churn/reports", tags=["churn"], response_model=ChurnReportOut)
def create_report(blob_id: str, session: Session = Depends(get_db)):
    """Make and store the churn report of an uploaded table."""
    blob = session.get(Blob, blob_id)
    if blob is None:
        raise HTTPException(404, f"Data with id {blob_id} not found")
    report = ChurnReport.of_frame(blob.as_dataframe(), blob_id)
    session.add(report)
    session.commit()
    return ChurnReportOut.from_orm(report)


@app_api.get("/churn/reports/{id}", tags=["churn"], response_model=ChurnReportOut)
def get_report(id: str, session: Session = Depends(get_db)):
    """A stored churn report."""
    report = session.get(ChurnReport, id)
    if report is None:
        raise HTTPException(404, f"Churn report {id} not found")
    return ChurnReportOut.from_orm(report)
