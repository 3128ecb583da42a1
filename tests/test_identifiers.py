"""Identifiers, name slugs and the Utilities service."""
import collections
import datetime
import inspect
import re

import pytest

ALPHABET = set("23456789ABCDEFGHIJKLMNPQRSTVWXYZ")


def id_makers():
    from quorl_shared import types
    from quorl_shared._utilities import Utilities

    return {"Utilities.get_new_id": Utilities.get_new_id, "types.get_new_id": types.get_new_id}


@pytest.mark.parametrize("name", ["Utilities.get_new_id", "types.get_new_id"])
def test_identifier_format(name):
    make = id_makers()[name]
    ids = [make() for _ in range(3000)]
    assert all(isinstance(i, str) and 8 <= len(i) <= 16 for i in ids)
    assert set("".join(ids)) <= ALPHABET
    assert len(set(ids)) == len(ids)
    lengths = collections.Counter(len(i) for i in ids)
    assert (lengths[15] + lengths[16]) / len(ids) > 0.9


@pytest.mark.parametrize("name", ["Utilities.get_new_id", "types.get_new_id"])
def test_identifiers_from_many_threads_at_once(name):
    from concurrent.futures import ThreadPoolExecutor

    make = id_makers()[name]
    with ThreadPoolExecutor(8) as pool:
        ids = list(pool.map(lambda _: make(), range(4000)))
    assert len(set(ids)) == len(ids)
    assert set("".join(ids)) <= ALPHABET


@pytest.mark.parametrize("owner", ["instance", "types"])
def test_name_slug(owner):
    import quorl_shared
    from quorl_shared import types

    make = quorl_shared.utilities.get_name_slug if owner == "instance" else types.get_name_slug
    slugs = [make() for _ in range(50)]
    for slug in slugs:
        assert slug == slug.lower() and " " not in slug
        assert re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)+", slug), slug
    assert len(set(slugs)) > 40


def test_size_of_is_shallow():
    import sys

    import quorl_shared

    u = quorl_shared.utilities
    assert u.size_of([b"x" * 10_000_000]) == u.size_of([b"x"]) == sys.getsizeof([None])
    assert isinstance(u.size_of(object()), int)


def test_system_date_is_naive_utc():
    import quorl_shared

    now = quorl_shared.utilities.get_system_date()
    assert now.tzinfo is None
    assert abs(datetime.datetime.utcnow() - now) < datetime.timedelta(seconds=5)


def test_interfaces():
    from quorl_shared import types
    from quorl_shared._utilities import Utilities
    from quorl_shared.types import _types_shared

    assert Utilities.__doc__ is None
    assert inspect.signature(Utilities.get_new_id) == inspect.Signature(return_annotation=str)
    assert str(inspect.signature(Utilities.size_of)) == "(self, obj) -> int"
    assert str(inspect.signature(Utilities.get_system_date)) == "(self)"
    assert str(inspect.signature(types.get_name_slug)) == "() -> str"
    assert inspect.getdoc(types.get_new_id) == (
        "Returns alphanumeric non-sequential unique ID avoiding commonly\ntransposed characters.")
    assert inspect.getdoc(Utilities.get_new_id) == inspect.getdoc(types.get_new_id)
    assert inspect.getdoc(types.get_name_slug) == (
        "Returns and easy to understand and discuss name slug. Generally unique\n"
        "within a collection of a few thousand, but not guaranteed.")
    assert _types_shared.__doc__ == "This module contains commonly shared functions among Quorl types."
    assert type(_types_shared.fake).__name__ == "Faker"
    assert types.get_new_id is _types_shared.get_new_id


def test_constructor_adds_the_route_then_the_name_source():
    from fastapi import FastAPI
    from fastapi.routing import APIRoute

    from quorl_shared._utilities import Utilities

    api = FastAPI()
    first, second = Utilities(app_api=api), Utilities(api)
    routes = [r for r in api.routes if isinstance(r, APIRoute)]
    assert [(r.path, r.methods, r.tags) for r in routes] == [("/time/utc", {"GET"}, ["utilities"])] * 2
    assert routes[0].endpoint == first.get_system_date
    assert routes[0].description == "Returns the system date in UTC"
    # The route is registered without a response model, given or inferred.
    assert all(r.response_model is None for r in routes)
    assert first._fake is not second._fake
    assert not any(v is api for v in vars(first).values())
