"""Hostile request bodies against the real server on loopback: form fields the
framework's parser would hold in memory, refused while the body arrives."""
import json
import socket
from urllib.parse import urlsplit

import pytest

from test_api_data import blob_count, upload

MB = 1024 * 1024
BOUNDARY = b"b0undary"


def part(disposition, data, content_type=None):
    head = b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; " + disposition + b"\r\n"
    if content_type:
        head += b"Content-Type: " + content_type + b"\r\n"
    return head + b"\r\n" + data + b"\r\n"


def multipart(*parts):
    return b"".join(parts) + b"--" + BOUNDARY + b"--\r\n"


MULTIPART = b"multipart/form-data; boundary=" + BOUNDARY
URLENCODED = b"application/x-www-form-urlencoded"
CSV_PART = part(b'name="file"; filename="t.csv"', b"a,b\n1,2\n", b"text/csv")


def post(url, content_type, body, *, declared=None, timeout=60):
    """POST /data/upload over a raw socket; `declared` may promise more body
    than is sent. Returns (status, parsed body)."""
    u = urlsplit(url)
    with socket.create_connection((u.hostname, u.port), timeout=timeout) as s:
        s.sendall(b"POST /data/upload HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: %s\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                  % (u.hostname.encode(), u.port, content_type, declared or len(body)))
        try:
            s.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while sending
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, payload = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(payload)


@pytest.mark.parametrize(
    "content_type, body, field",
    [
        # a multipart part without a file name, alone or after the file part
        (MULTIPART, multipart(part(b'name="x"', b"a" * (2 * MB))), "'x'"),
        (MULTIPART, multipart(CSV_PART, part(b'name="note"', b"a" * (2 * MB))), "'note'"),
        (MULTIPART, multipart(part(b'name="file"', b"a" * (2 * MB))), "'file'"),
        # a url-encoded body is all fields
        (URLENCODED, b"file=" + b"a" * (2 * MB), "url-encoded"),
    ],
)
def test_large_form_fields_are_refused_and_store_nothing(api_url, api_db, content_type, body, field):
    before = blob_count(api_db)
    status, answer = post(api_url, content_type, body)
    assert status == 413
    assert field in answer["detail"] and "1048576" in answer["detail"]
    assert blob_count(api_db) == before


def test_large_field_is_refused_before_its_body_has_arrived(api_url, api_db):
    # The parser used to copy the growing field with every piece on the event
    # loop; now the answer comes while most of the promised body is unsent.
    body = part(b'name="x"', b"a" * (4 * MB))
    status, answer = post(api_url, MULTIPART, body, declared=len(body) + 512 * MB, timeout=60)
    assert status == 413


@pytest.mark.parametrize(
    "body, detail",
    [
        # each field under the bound of one field, more than 4 MiB in all
        (multipart(CSV_PART, *[part(b'name="f%d"' % i, b"a" * (MB - 100)) for i in range(5)]),
         "4194304 bytes in all"),
        # a part's headers count too
        (multipart(*[part(b'name="x%d"\r\nX-A: %s\r\nX-B: %s' % (i, b"h" * 4000, b"h" * 4000),
                          b"1") for i in range(600)], CSV_PART),
         "4194304 bytes in all"),
        (multipart(CSV_PART, *[part(b'name="f%d"' % i, b"1") for i in range(1000)]),
         "more than 1000 parts"),
    ],
)
def test_form_fields_are_bounded_in_all(api_url, api_db, body, detail):
    before = blob_count(api_db)
    status, answer = post(api_url, MULTIPART, body)
    assert (status, detail in answer["detail"]) == (413, True), answer
    assert blob_count(api_db) == before


def test_large_file_parts_and_small_fields_still_pass(api_url, api_db):
    rows = b"a,b\n" + b"1,2\n" * (MB)  # 4 MB of CSV
    body = multipart(part(b'name="file"; filename="big.csv"', rows, b"text/csv"),
                     part(b'name="note"', b"a" * 1000))
    status, answer = post(api_url, MULTIPART, body)
    assert (status, answer["rows"], answer["column_names"]) == (200, MB, ["a", "b"])
    assert upload(api_url, "after.csv", b"n\n1\n").status_code == 200
