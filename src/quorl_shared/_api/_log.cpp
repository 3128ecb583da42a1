// quorl_shared._api._log: GET /log, the stored log filtered and capped as
// types.Log.get does it, on the request's own session.
#include "quorl_shared/modules.h"

#include <cstdint>

namespace quorl::api::log {

namespace {

constexpr const char *kModule = "quorl_shared._api._log";

nb::object module_attr(const char *name) { return native::import_from(kModule, name); }

// Bound once at load and kept for the life of the process.
struct Bound {
    nb::object run_sync, jsonable_encoder, JSONResponse, Response;
};
Bound *bound = nullptr;

// Entries per step. A large log is read and encoded a slice at a time: one
// json.dumps of all of it holds the interpreter lock for seconds, and holding
// every entry and its dict at once makes each full garbage collection (which
// stops every thread) last seconds too.
constexpr Py_ssize_t kEncodeChunk = 1000;

// One slice's JSON without its brackets: the JSON of a list is its slices'
// JSON joined by ",".
nb::object encode_slice(nb::handle render, nb::handle entries) {
    nb::object content = bound->jsonable_encoder(entries);
    if (!PyList_Check(content.ptr())) native::raise(PyExc_TypeError, "log entries did not encode as a list");
    nb::object encoded = render(content);   // b"[...]"
    Py_ssize_t size = PyBytes_GET_SIZE(encoded.ptr());
    return nb::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(encoded.ptr()) + 1, size - 2));
}

// Runs on a worker thread, so that none of it happens on the event loop. The
// answer is the one the framework would build from the list of entries.
// Arguments: the session, quorl_id, the cap, for_display.
nb::object read_log(nb::args a) {
    nb::handle session = a[0], quorl_id = a[1], cap = a[2], for_display = a[3];
    nb::object query =
        types::log::query(session, module_attr("LogEntry"), quorl_id, cap, for_display);

    nb::object render = bound->JSONResponse(nb::list()).attr("render");
    nb::list parts, slice;
    for (nb::handle entry : query.attr("yield_per")(kEncodeChunk)) {
        slice.append(entry);
        if (PyList_GET_SIZE(slice.ptr()) == kEncodeChunk) {
            parts.append(encode_slice(render, slice));
            slice = nb::list();
        }
    }
    if (PyList_GET_SIZE(slice.ptr()) > 0) parts.append(encode_slice(render, slice));
    nb::object body = nb::bytes("[") + nb::bytes(",").attr("join")(parts) + nb::bytes("]");
    return bound->Response(body, "media_type"_a = bound->JSONResponse.attr("media_type"));
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);

    constexpr native::Import kImports[] = {
        {"app_api", "quorl_shared", "app_api"},
        {"Log", "quorl_shared.types", "Log"},
        {"LogEntry", "quorl_shared.types", "LogEntry"},
        {"Session", "sqlalchemy.orm", "Session"},
        {"get_db", "quorl_shared._api._api_shared", "get_db"},
        {"List", "typing", "List"},
        {"Optional", "typing", "Optional"},
        {nullptr, "fastapi", "Depends"},
        {nullptr, "fastapi", "Query"},
        {nullptr, "typing", "Annotated"},
    };
    auto [app_api, Log, LogEntry, Session, get_db, List, Optional, Depends, Query, Annotated] =
        native::bind_imports(m, kImports);

    if (!bound)
        bound = new Bound{native::import("anyio.to_thread").attr("run_sync"),
                          native::import_from("fastapi.encoders", "jsonable_encoder"),
                          native::import_from("fastapi.responses", "JSONResponse"),
                          native::import_from("fastapi.responses", "Response")};

    // The cap goes to the database as a 64-bit integer; a value outside that
    // range is a malformed parameter (422), not a server error.
    nb::object int_type = nb::borrow((PyObject *) &PyLong_Type);
    nb::object max_records_type = Annotated[nb::make_tuple(
        Optional[int_type],
        Query("ge"_a = nb::int_(INT64_MIN), "le"_a = nb::int_(INT64_MAX)))];

    nb::object get_log =
        scope.def("get_log", [](Args a) -> native::Task {
                 nb::handle quorl_id = a[0], max_records = a[1], for_display = a[2], session = a[3];
                 // The cap is read at each request, so a changed Log.MAX_RECORDS applies.
                 nb::object cap = truthy(max_records) ? nb::borrow(max_records)
                                                      : module_attr("Log").attr("MAX_RECORDS");
                 nb::object read = nb::cpp_function(&read_log);
                 nb::object response =
                     co_await bound->run_sync(read, session, quorl_id, cap, for_display);
                 co_return response;
             })
            .arg("quorl_id", nb::none()).annotate(Optional[nb::handle((PyObject *) &PyUnicode_Type)])
            .arg("max_records", nb::none()).annotate(max_records_type)
            .arg("for_display", nb::none()).annotate(Optional[nb::handle((PyObject *) &PyBool_Type)])
            .arg("session", Depends(get_db)).annotate(Session)
            .returns(List[LogEntry])
            .doc("Gets a filtered log.")
            .build();
    nb::list logging;
    logging.append("logging");
    m.attr("get_log") = app_api.attr("get")("/log", "tags"_a = logging,
                                            "response_model"_a = nb::none())(get_log);
}

}  // namespace quorl::api::log
