import pandas as pd
import pytest
from quorl_shared import db

from churn_report import ChurnReport


def upload(client, frame):
    csv = frame.to_csv(index=False)
    answer = client.post("/data/upload", files={"file": ("customers.csv", csv, "text/csv")})
    assert answer.status_code == 200, answer.text
    return answer.json()["id"]


def test_report_is_stored_and_read_back(client):
    blob_id = upload(client, pd.DataFrame({"customer": ["a", "b", "c", "d"],
                                           "churned": [True, False, True, False]}))
    made = client.post("/churn/reports", params={"blob_id": blob_id})
    assert made.status_code == 200, made.text
    report = made.json()
    assert report == {"id": report["id"], "blob_id": blob_id,
                      "customers": 4, "churned": 2, "rate": 0.5}
    assert client.get(f"/churn/reports/{report['id']}").json() == report

    # The row, as another session sees it: the common columns filled by the database.
    with db.new_session() as session:
        stored = session.get(ChurnReport, report["id"])
        assert (stored.customers, stored.churned) == (4, 2)
        assert stored.created is not None and stored.__version__ == "3.2.2"


def test_data_without_the_column_is_refused(client):
    blob_id = upload(client, pd.DataFrame({"customer": ["a"]}))
    answer = client.post("/churn/reports", params={"blob_id": blob_id})
    assert answer.status_code == 400
    assert answer.json() == {"message": f"Data {blob_id} has no column 'churned'"}
    assert answer.headers["content-type"] == "text/javascript; charset=utf-8"


@pytest.mark.parametrize("method, path, detail", [
    ("POST", "/churn/reports?blob_id=b-missing", "Data with id b-missing not found"),
    ("GET", "/churn/reports/NOSUCHREPORT", "Churn report NOSUCHREPORT not found"),
])
def test_not_found(client, method, path, detail):
    answer = client.request(method, path)
    assert (answer.status_code, answer.json()) == (404, {"detail": detail})


def test_operation_ids(client):
    paths = client.get("/openapi.json").json()["paths"]
    assert paths["/churn/reports"]["post"]["operationId"] == "churn-create_report"
    assert paths["/churn/reports/{id}"]["get"]["operationId"] == "churn-get_report"
