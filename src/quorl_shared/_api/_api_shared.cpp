// quorl_shared._api._api_shared: one database session per REST request.
// The factory binds the engine current at load; later set_db calls do not
// reach it.
#include "quorl_shared/modules.h"

namespace quorl::api::api_shared {

namespace {

constexpr const char *kModule = "quorl_shared._api._api_shared";

// Closes the request session when the dependency's frame ends. The normal
// paths close explicitly so that an error of close reaches the framework; the
// destructor only covers a frame torn down without being resumed.
class RequestSession {
public:
    explicit RequestSession(nb::object session) : session_(std::move(session)) {}
    RequestSession(const RequestSession &) = delete;
    RequestSession &operator=(const RequestSession &) = delete;
    ~RequestSession() {
        if (!session_.is_valid()) return;
        try {
            session_.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(session_);
        }
    }

    const nb::object &get() const { return session_; }
    void close() {
        nb::object session = std::move(session_);
        session.attr("close")();
    }

private:
    nb::object session_;
};

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);

    nb::object db = native::import_from("quorl_shared", "db");
    m.attr("db") = db;
    nb::object sessionmaker = native::import_from("sqlalchemy.orm", "sessionmaker");
    m.attr("sessionmaker") = sessionmaker;
    m.attr("SessionLocal") =
        sessionmaker("autocommit"_a = false, "autoflush"_a = false, "bind"_a = db.attr("engine"));

    m.attr("get_db") =
        scope.def("get_db", [](Args) -> native::Generator {
                 RequestSession session(native::import_from(kModule, "SessionLocal")());
                 // Whatever ends the request (next, throw or close) lands here; the
                 // session is closed before an error thrown in goes on unchanged.
                 std::exception_ptr thrown;
                 try {
                     co_yield session.get();
                 } catch (...) {
                     thrown = std::current_exception();
                 }
                 session.close();
                 if (thrown) std::rethrow_exception(thrown);
             })
            .build();
}

}  // namespace quorl::api::api_shared
