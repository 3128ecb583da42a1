"""The package as delivered: one extension module, its data files, its modules."""
import importlib
import inspect
import pathlib
import subprocess
import sys

import pytest

MODULES = [
    "quorl_shared", "quorl_shared.const", "quorl_shared._config", "quorl_shared._utilities",
    "quorl_shared._db", "quorl_shared.orm", "quorl_shared.resources", "quorl_shared.resources.xlsx",
    "quorl_shared.resources.__update", "quorl_shared._ui", "quorl_shared._ui._ui",
    "quorl_shared._ui._html", "quorl_shared._ui._ipython", "quorl_shared._ui._logo",
    "quorl_shared._content", "quorl_shared._content.default", "quorl_shared._content._content",
    "quorl_shared._app", "quorl_shared._app._app", "quorl_shared._app._auth_static_files",
    "quorl_shared.types", "quorl_shared.types._types_shared", "quorl_shared.types._quorl_type",
    "quorl_shared.types._blob", "quorl_shared.types._log", "quorl_shared.types._log_entry",
    "quorl_shared.types._log_level", "quorl_shared.types._perf_report",
    "quorl_shared._api", "quorl_shared._api._api", "quorl_shared._api._api_shared",
    "quorl_shared._api._data", "quorl_shared._api._log",
]
PACKAGES = {"quorl_shared", "quorl_shared.resources", "quorl_shared.resources.xlsx",
            "quorl_shared._ui", "quorl_shared._content", "quorl_shared._content.default",
            "quorl_shared._app", "quorl_shared.types", "quorl_shared._api"}


def package_dir():
    import quorl_shared

    return pathlib.Path(quorl_shared.__file__).parent


def test_one_extension_exporting_only_its_initialiser():
    files = sorted(p.name for p in package_dir().rglob("*") if p.is_file())
    binaries = [f for f in files if f.endswith(".so")]
    assert binaries == ["__init__.cpython-311-x86_64-linux-gnu.so"]
    assert not [f for f in files if f.endswith((".py", ".pyc", ".cpp", ".h"))]
    nm = subprocess.run(["nm", "-D", "--defined-only", str(package_dir() / binaries[0])],
                        capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in nm.splitlines() if line.strip()] == ["PyInit_quorl_shared"]


@pytest.mark.parametrize("path", [
    "resources/logo.svg", "resources/ipynb.css", "resources/_app/index.html",
    "resources/_apidocs/index.html",
])
def test_data_files_ship_beside_the_module(path):
    assert (package_dir() / path).is_file()


def test_data_folders_exist():
    for folder in ["_content/default", "resources/xlsx", "resources/_app", "resources/_apidocs"]:
        assert (package_dir() / folder).is_dir()


@pytest.fixture(autouse=True)
def routes_on_a_temporary_database(request):
    # Importing the REST package opens the database: never the default file here.
    request.getfixturevalue("api_db")


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_with_a_proper_spec(name):
    module = importlib.import_module(name)
    spec = module.__spec__
    assert spec.name == name and module.__name__ == name
    assert spec.origin == str(package_dir() / "__init__.cpython-311-x86_64-linux-gnu.so")
    if name in PACKAGES:
        folder = package_dir().joinpath(*name.split(".")[1:])
        assert module.__path__ == [str(folder)]
    else:
        assert not hasattr(module, "__path__")
    parent, _, child = name.rpartition(".")
    if parent:
        assert getattr(sys.modules[parent], child) is module


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quorl_shared.no_such_module")


def test_resources_folder_through_importlib_resources():
    import importlib.resources as stdlib_resources

    import importlib_resources

    import quorl_shared.resources

    for files in (importlib_resources.files, stdlib_resources.files):
        folder = files(quorl_shared.resources)
        assert pathlib.Path(str(folder)) == package_dir() / "resources"
        assert folder.joinpath("logo.svg").read_text().lstrip().startswith(("<svg", "<?xml"))


def public_callables():
    """Every native function of the package: module functions and methods."""
    import quorl_shared

    native = type(quorl_shared._custom_generate_unique_id)
    seen = []
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if type(value) is native:
                seen.append((name, attr, value))
            if inspect.isclass(value) and value.__module__ == name:
                for key, member in vars(value).items():
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if isinstance(member, property):
                        member = member.fget
                    if type(member) is native:
                        # Private names are stored mangled, named as written.
                        mangled = f"_{value.__name__}__"
                        if key.startswith(mangled):
                            key = key[len(mangled) - 2:]
                        seen.append((name, f"{attr}.{key}", member))
    return seen


def test_native_functions_introspect_like_python_functions():
    found = public_callables()
    assert len(found) > 10
    for module, qualname, fn in found:
        sig = inspect.signature(fn)
        if fn.__module__ != module:  # a re-export: it must resolve where it says it lives
            home = importlib.import_module(fn.__module__)
            assert getattr(home, fn.__qualname__) is fn
            continue
        assert fn.__qualname__ == qualname, qualname
        assert fn.__name__ == qualname.rsplit(".", 1)[-1]
        assert fn.__code__.co_argcount == len([p for p in sig.parameters.values() if p.kind in (
            p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)])
        assert isinstance(fn.__dict__, dict)
        # Kept between reads, as a Python function keeps them (the frameworks
        # read them on every request).
        for attr in ("__annotations__", "__defaults__", "__kwdefaults__", "__code__"):
            assert getattr(fn, attr) is getattr(fn, attr), (qualname, attr)


class TestCalling:
    """Argument binding follows Python's rules and messages."""

    def test_binding_errors(self):
        import quorl_shared

        size_of = quorl_shared.utilities.size_of
        with pytest.raises(TypeError, match=r"size_of\(\) missing 1 required positional argument: 'obj'"):
            size_of()
        with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
            size_of(1, 2)
        with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
            size_of(obj=1, other=2)
        with pytest.raises(TypeError, match="multiple values for argument 'obj'"):
            size_of(1, obj=2)
        assert size_of(obj=[]) == size_of([])

    def test_binds_as_a_method_and_pickles_by_reference(self):
        import pickle

        import quorl_shared
        from quorl_shared._utilities import Utilities
        from quorl_shared.types import get_new_id

        bound = quorl_shared.utilities.size_of
        assert inspect.ismethod(bound) and bound.__self__ is quorl_shared.utilities
        assert Utilities.size_of(quorl_shared.utilities, 1) == bound(1)
        assert pickle.loads(pickle.dumps(get_new_id)) is get_new_id
        assert repr(get_new_id).startswith("<function get_new_id at 0x")

    def test_coroutine_function_protocol(self):
        import asyncio

        import quorl_shared

        class Headers(dict):
            pass

        class Response:
            def __init__(self, kind):
                self.headers = Headers({"content-type": kind})

        async def call_next(request):
            await asyncio.sleep(0)
            return Response(request)

        async def failing(request):
            raise LookupError(request)

        relabel = quorl_shared.add_content_type_header
        assert inspect.iscoroutinefunction(relabel)
        coro = relabel("application/json", call_next)
        assert asyncio.iscoroutine(coro)
        response = asyncio.run(coro)
        assert response.headers["content-type"] == "text/javascript; charset=utf-8"
        assert asyncio.run(relabel("text/html", call_next)).headers["content-type"] == "text/html"
        with pytest.raises(LookupError):
            asyncio.run(relabel("x", failing))
        unstarted = relabel("x", call_next)
        unstarted.close()
        with pytest.raises(RuntimeError):
            unstarted.send(None)
