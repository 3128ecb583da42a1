// quorl_shared._db: the database handle. It decides its URL when made and
// opens nothing until the engine is first read; that read builds the schema.
#include "quorl_shared/modules.h"

#include "native/lock.h"

#include <unistd.h>

#include <string>

namespace quorl::db {

namespace {

constexpr const char *kUrlNotSet = "`DB_URL` not set. It must be set via `set_db()`.";
constexpr const char *kEngineFailed = "Failed to initialize database engine";

nb::object sa_inspect() {
    static nb::handle module = native::interned("sqlalchemy"), name = native::interned("inspect");
    return native::import_name(module, name);
}

bool in_transaction(nb::handle session) { return truthy(session.attr("in_transaction")()); }

bool has_changes(nb::handle session) {
    return truthy(session.attr("new")) || truthy(session.attr("dirty")) ||
           truthy(session.attr("deleted"));
}

// `obj in container`
bool contains(nb::handle container, nb::handle obj) {
    int r = PySequence_Contains(container.ptr(), obj.ptr());
    if (r < 0) native::rethrow_python();
    return r == 1;
}

nb::list live_objects(nb::handle session) {
    return to_list(session.attr("identity_map").attr("values")());
}

// A rollback expires every object the session holds, so each would load
// again on its next attribute read, from whatever thread reads it and outside
// the lock. Objects whose state the rolled-back work did not touch are kept
// out of the rollback and put back as they were.
void rollback_keeping(nb::handle session, nb::handle keep) {
    for (nb::handle obj : keep)
        if (contains(session, obj)) session.attr("expunge")(obj);
    session.attr("rollback")();
    for (nb::handle obj : keep)
        if (!contains(session, obj)) session.attr("add")(obj);
}

// After a failure on the cached session: roll back so that the next use
// works. `fresh`: the failed work began on a session with no transaction and
// nothing pending, so every clean object holds committed state and is kept.
// What the rollback expired anyway (the objects the work changed) is loaded
// again here, under the lock; one that cannot be is let go.
void recover(nb::handle session, bool fresh) noexcept {
    try {
        nb::list keep;
        if (fresh) {
            nb::object dirty = session.attr("dirty"), deleted = session.attr("deleted");
            for (nb::handle obj : live_objects(session))
                if (!contains(dirty, obj) && !contains(deleted, obj))
                    keep.append(obj);
        }
        rollback_keeping(session, keep);
        nb::object inspect = sa_inspect();
        bool failed = false;
        for (nb::handle obj : live_objects(session)) {
            if (!truthy(inspect(obj).attr("expired_attributes"))) continue;
            if (!failed) {
                try {
                    session.attr("refresh")(obj);
                    continue;
                } catch (nb::python_error &) {
                    failed = true;
                }
            }
            if (contains(session, obj)) session.attr("expunge")(obj);
        }
        if (in_transaction(session)) {
            if (failed)
                rollback_keeping(session, live_objects(session));
            else
                session.attr("commit")();
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(session);
    }
}

// `"sqlite" in url`, the one test that tells SQLite URLs apart.
bool mentions_sqlite(nb::handle url) {
    int r = PySequence_Contains(url.ptr(), nb::str("sqlite").ptr());
    if (r < 0)
        native::rethrow_python();
    return r == 1;
}

// Servers refuse to drop the tables of a reference cycle whose constraints have
// no names in the schema. The server named them, so drop the existing tables
// through a reflected copy, where the dependency can break the cycles with
// DROP CONSTRAINT. SQLite has no ALTER and does not enforce references.
void drop_through_reflection(nb::handle m, nb::handle engine, nb::handle metadata) {
    if (!truthy(engine.attr("dialect").attr("supports_alter")))
        return;
    nb::object inspector = m.attr("inspect")(engine);
    nb::list existing;
    for (nb::handle name : metadata.attr("tables"))
        if (truthy(inspector.attr("has_table")(name)))
            existing.append(name);
    if (nb::len(existing) == 0)
        return;
    nb::object reflected = m.attr("MetaData")();
    reflected.attr("reflect")("bind"_a = engine, "only"_a = existing, "resolve_fks"_a = false);
    reflected.attr("drop_all")(engine);
}

// `with block as value: body(value)`, with the usual exit protocol.
template <class Body> void with_block(nb::object block, Body body) {
    nb::object exit = block.attr("__exit__");
    nb::object value = block.attr("__enter__")();
    try {
        body(value);
    } catch (nb::python_error &e) {
        nb::object type = nb::borrow(e.type()), error = nb::borrow(e.value()),
                   tb = e.traceback();
        if (truthy(exit(type, error, tb)))
            return;
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
}

// SQLite cannot sort the cycles for DROP and says so on every rebuild; the
// order does not matter there, as it enforces no references by default.
void drop_all_quietly(nb::handle metadata, nb::handle engine) {
    nb::object warnings = native::import("warnings");
    with_block(warnings.attr("catch_warnings")(), [&](nb::handle) {
        warnings.attr("filterwarnings")(
            "ignore", "message"_a = "Can't sort tables for DROP",
            "category"_a = native::import_from("sqlalchemy.exc", "SAWarning"));
        metadata.attr("drop_all")(engine);
    });
}

// --- Several processes on one database ------------------------------------
//
// Server workers each build the schema when they start, all at once on an
// empty database, and a process manager may fork them from a parent that has
// already opened the database.

// Held for the length of the build transaction; one fixed key for the package.
constexpr long long kSchemaLockKey = 0x71756f726c5f6462;  // "quorl_db"

bool is_sqlite_backend(nb::handle url) {
    try {
        nb::object parsed = native::import_from("sqlalchemy.engine", "make_url")(url);
        return is_text(parsed.attr("get_backend_name")(), "sqlite");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // create_engine refuses the URL with its own message
    }
}

// An in-memory SQLite database belongs to one process and, on its pool, the
// connection of a transaction already open in this thread: there is no one to
// wait for.
bool in_memory(nb::handle engine) {
    nb::object database = engine.attr("url").attr("database");
    if (!truthy(database)) return true;
    std::string name = nb::cast<std::string>(str_of(database));
    return name == ":memory:" || name.find("mode=memory") != std::string::npos;
}

// Makes concurrent builders, in this and other processes, wait for each other
// inside the build transaction on `connection`: PostgreSQL by an advisory lock
// that the transaction's end releases, SQLite by taking its write lock up
// front (waiting the driver's busy timeout) rather than at the first CREATE,
// after the existence checks.
void serialize_builders(nb::handle connection) {
    nb::object name = connection.attr("dialect").attr("name");
    if (is_text(name, "postgresql")) {
        nb::object text = native::import_from("sqlalchemy", "text");
        connection.attr("execute")(text("SELECT pg_advisory_xact_lock(:key)"),
                                   "key"_a = kSchemaLockKey);
    } else if (is_text(name, "sqlite") && !in_memory(connection.attr("engine"))) {
        connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    }
}

// Every table of the schema exists: a build would change nothing, and a
// worker that starts on a built database takes no lock.
bool schema_complete(nb::handle m, nb::handle engine, nb::handle metadata) {
    nb::object inspector = m.attr("inspect")(engine);
    for (nb::handle name : metadata.attr("tables"))
        if (!truthy(inspector.attr("has_table")(name))) return false;
    return true;
}

// The pool's connections and the cached session that a forked child inherits
// are its parent's: using one mixes two processes' traffic on one socket, and
// closing or even collecting one ends the parent's server session. The child
// parks them here, never used and never released, and starts afresh.
nb::handle parked() {
    static nb::handle list = nb::list().release();
    return list;
}

// Every Database of the process, for the fork handler.
nb::handle live_databases() {
    static nb::handle set = native::import_from("weakref", "WeakSet")().release();
    return set;
}

void renew_after_fork(nb::handle mod, nb::handle self) {
    nb::dict state = nb::borrow<nb::dict>(self.attr("__dict__"));
    // A thread of the parent may have held it; that thread does not exist here.
    self.attr("session_lock") = mod.attr("RLock")();
    if (state.contains("_SESSION") && truthy(state["_SESSION"])) {
        parked().attr("append")(state["_SESSION"]);
        self.attr("_SESSION") = nb::none();
    }
    if (state.contains("_ENGINE") && nb::isinstance(state["_ENGINE"], mod.attr("Engine"))) {
        nb::object engine = state["_ENGINE"];
        parked().attr("append")(engine.attr("pool"));
        engine.attr("dispose")("close"_a = false);
    }
}

// Pool events: a connection remembers the process that opened it, and one
// checked out in another process (a fork that the handler above did not see)
// is let go without being touched, and the pool opens a new one.
struct PoolListeners {
    nb::handle listen, on_connect, on_checkout;
} g_pool;

void make_pool_listeners(const Scope &scope) {
    g_pool.listen = native::keep(native::import_from("sqlalchemy.event", "listen"));
    static nb::handle DisconnectionError =
        native::keep(native::import_from("sqlalchemy.exc", "DisconnectionError"));
    static nb::handle pid_key = native::interned("quorl_pid");
    g_pool.on_connect =
        scope.def("_remember_pid", [](Args &a) {
                 a[1].attr("info")[pid_key] = nb::int_((long) getpid());
                 return nb::none();
             })
            .arg("dbapi_connection").arg("connection_record")
            .build()
            .release();
    g_pool.on_checkout =
        scope.def("_refuse_foreign_pid", [](Args &a) -> nb::object {
                 nb::object owner = a[1].attr("info").attr("get")(pid_key);
                 long pid = (long) getpid();
                 if (owner.is_none() || nb::cast<long>(owner) == pid) return nb::none();
                 parked().attr("append")(a[0]);
                 a[1].attr("dbapi_connection") = nb::none();
                 a[2].attr("dbapi_connection") = nb::none();
                 native::raise_object(nb::borrow(DisconnectionError)(
                     nb::str("Connection opened in process {} checked out in process {}")
                         .format(owner, pid)));
             })
            .arg("dbapi_connection").arg("connection_record").arg("connection_proxy")
            .build()
            .release();
}

void track_connections(nb::handle engine) {
    nb::handle listen = g_pool.listen;
    listen(engine, "connect", g_pool.on_connect);
    listen(engine, "checkout", g_pool.on_checkout);
}

constexpr const char *kDetermineDoc =
    "Determine the database URL.\n\n"
    "When no database is given by the standard configuration (settings file or\n"
    "environment variable), a SQLite database with the default name\n"
    "quorl-[version].db on the execution path is used.";

constexpr const char *kBuildSchemaDoc =
    "Build the database schema: create every table that does not exist yet.\n\n"
    "Warning:\n"
    "    - With `drop_all_existing` True, every table is dropped first and all\n"
    "      existing data is lost.\n"
    "    - With the setting `DB_ALWAYS_REBUILD` True, the database is\n"
    "      reconstructed on every run.";

struct UrlBuilder {
    const char *name;
    const char *prefix;
    const char *doc;
};

const UrlBuilder kUrlBuilders[] = {
    {"conn_url_posgresql", "postgresql://",
     "Convenience fn for creation of PostgreSQL connection URL.\n\n"
     "Example: postgresql://scott:tiger@localhost:5432/mydatabase\n\n"
     "Args:\n"
     "    user: user name\n"
     "    pw: password\n"
     "    network_path: IP address or DNS path\n"
     "    database: name of the database\n\n"
     "Returns:\n"
     "    str: the connection URL"},
    {"conn_url_mysql", "mysql://",
     "Convenience fn for creation of MySQL/MariaDB connection URL.\n\n"
     "Example: mysql://scott:tiger@localhost:3306/mydatabase\n\n"
     "Args:\n"
     "    user: user name\n"
     "    pw: password\n"
     "    network_path: IP address or DNS path\n"
     "    database: name of the database\n\n"
     "Returns:\n"
     "    str: the connection URL"},
    {"conn_url_oracle", "oracle://",
     "Convenience fn for creation of Oracle connection URL.\n\n"
     "Example: oracle://scott:tiger@127.0.0.1:1521/sidname\n\n"
     "Args:\n"
     "    user: user name\n"
     "    pw: password\n"
     "    network_path: IP address or DNS path\n"
     "    database: name of the database\n\n"
     "Returns:\n"
     "    str: the connection URL"},
    {"conn_url_mssql", "mssql+pymssql://",
     "Convenience fn for creation of SQL Server connection URL using the pymssql dialect.\n\n"
     "Example: mssql+pymssql://scott:tiger@hostname:1433/dbname\n\n"
     "Args:\n"
     "    user: user name\n"
     "    pw: password\n"
     "    network_path: IP address or DNS path\n"
     "    database: name of the database\n\n"
     "Returns:\n"
     "    str: the connection URL"},
};

}  // namespace

nb::object on_session(nb::handle handle, const std::function<nb::object(nb::handle)> &work) {
    native::LockGuard held(handle.attr("session_lock"));
    nb::object session = handle.attr("session");
    bool fresh = !in_transaction(session) && !has_changes(session);
    try {
        nb::object result = work(session);
        // A transaction this work opened holds a connection (on a server, its
        // locks too) until it ends; with expire_on_commit off, ending it
        // expires nothing. One that the caller opened stays theirs.
        if (fresh && in_transaction(session)) session.attr("commit")();
        return result;
    } catch (nb::python_error &) {
        recover(session, fresh);
        throw;
    }
}

void load_expired(nb::handle session, nb::handle obj) {
    nb::object state = sa_inspect()(obj);
    nb::object expired = state.attr("expired_attributes");
    if (truthy(expired) && truthy(state.attr("persistent")))
        session.attr("refresh")(obj, "attribute_names"_a = to_list(expired));
}

void init(nb::module_ m) {
    Scope scope("quorl_shared._db");
    Scope cls = scope.nested("Database");

    nb::object Optional = native::import_from("typing", "Optional");
    m.attr("Optional") = Optional;
    m.attr("pd") = native::import("pandas");
    m.attr("MetaData") = native::import_from("sqlalchemy", "MetaData");
    m.attr("create_engine") = native::import_from("sqlalchemy", "create_engine");
    m.attr("inspect") = native::import_from("sqlalchemy", "inspect");
    m.attr("Engine") = native::import_from("sqlalchemy.engine", "Engine");
    m.attr("Session") = native::import_from("sqlalchemy.orm", "Session");
    m.attr("registry") = native::import_from("sqlalchemy.orm", "registry");
    m.attr("Config") = native::import_from("quorl_shared._config", "Config");
    m.attr("RLock") = native::import_from("threading", "RLock");

    nb::handle str_type((PyObject *) &PyUnicode_Type);
    nb::handle int_type((PyObject *) &PyLong_Type);
    nb::handle bool_type((PyObject *) &PyBool_Type);
    // Dependencies are looked up in the module at call time, as globals are.
    nb::object mod = nb::borrow(m);

    nb::object database = native::new_class(scope, "Database", nb::make_tuple(), [&](nb::dict ns) {
        nb::dict annotations;
        annotations["DB_URL"] = Optional[str_type];
        ns["DB_URL"] = nb::none();
        for (auto [name, width] : {std::pair{"FN_LEN", 2000}, {"ENUM_LEN", 50}, {"LIST_LEN", 255},
                                   {"STR_LEN", 50}, {"MED_STR_LEN", 255}, {"LONG_STR_LEN", 2000},
                                   {"ID_LEN", 25}}) {
            annotations[name] = int_type;
            ns[name] = width;
        }
        ns["CONN_URL_SQLITE_IN_MEM"] = "sqlite+pysqlite:///:memory:";
        annotations["_ENGINE"] = Optional[m.attr("Engine")];
        ns["_ENGINE"] = nb::none();
        annotations["_SESSION"] = Optional[m.attr("Session")];
        ns["_SESSION"] = nb::none();
        ns["__annotations__"] = annotations;

        ns["__init__"] = cls.def("__init__", [mod](Args &a) {
                                nb::handle self = a[0];
                                self.attr("config") = a[1];
                                self.attr("mapper_registry") = mod.attr("registry")();
                                self.attr("version") = a[2];
                                // Threads share the one cached session: its lazy creation,
                                // the engine's, and every use by the package run under this.
                                self.attr("session_lock") = mod.attr("RLock")();
                                live_databases().attr("add")(self);
                                self.attr("_determine_default_db")();
                            })
                             .arg("self")
                             .arg("config").annotate(m.attr("Config"))
                             .arg("version").annotate(str_type)
                             .build();

        ns["_determine_default_db"] =
            cls.def("_determine_default_db", [](Args &a) {
                   nb::handle self = a[0];
                   nb::object url = self.attr("config").attr("DB_ENGINE_URL");
                   if (truthy(url))
                       self.attr("DB_URL") = url;
                   else
                       self.attr("DB_URL") = nb::str("sqlite+pysqlite:///quorl-{}.db")
                                                 .format(nb::str(self.attr("version")));
               })
                .arg("self")
                .doc(kDetermineDoc)
                .build();

        ns["set_db"] = cls.def("set_db", [mod](Args &a) {
                              nb::handle self = a[0];
                              native::LockGuard held(self.attr("session_lock"));
                              // The former engine is left to its other users.
                              self.attr("_ENGINE") = nb::none();
                              self.attr("DB_URL") = a[1];
                              nb::object engine = self.attr("engine");
                              if (!nb::isinstance(engine, mod.attr("Engine")))
                                  native::raise(PyExc_Exception, kEngineFailed);
                          })
                           .arg("self")
                           .arg("db_url").annotate(str_type)
                           .returns(nb::none())
                           .doc("Set the database URL and rebuild the schema if necessary.")
                           .build();

        nb::object engine_getter =
            cls.def("engine", [mod](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   nb::object url = self.attr("DB_URL");
                   if (!truthy(url))
                       native::raise(PyExc_Exception, kUrlNotSet);
                   nb::object cached = self.attr("_ENGINE");
                   if (truthy(cached))
                       return cached;
                   // Two first reads at once make one engine and build the schema once.
                   native::LockGuard held(self.attr("session_lock"));
                   cached = self.attr("_ENGINE");
                   if (truthy(cached))
                       return cached;
                   nb::dict connect_args;
                   if (mentions_sqlite(url))
                       connect_args["check_same_thread"] = false;
                   nb::object config = self.attr("config");
                   nb::dict options;
                   options["echo"] = config.attr("DB_ECHO");
                   options["connect_args"] = connect_args;
                   // A server's pool: its budget per process, and a connection
                   // that the server dropped (a restart) replaced before use.
                   // SQLite opens files and needs neither.
                   if (!is_sqlite_backend(url)) {
                       options["pool_size"] = config.attr("DB_POOL_SIZE");
                       options["max_overflow"] = config.attr("DB_MAX_OVERFLOW");
                       options["pool_pre_ping"] = true;
                   }
                   nb::object engine = mod.attr("create_engine")(url, **options);
                   if (nb::isinstance(engine, mod.attr("Engine"))) track_connections(engine);
                   // Cached before the schema build, which reads it again.
                   self.attr("_ENGINE") = engine;
                   self.attr("build_schema")(config.attr("DB_ALWAYS_REBUILD"));
                   return self.attr("_ENGINE");
               })
                .arg("self")
                .returns(m.attr("Engine"))
                .doc("Return the db engine.")
                .build();
        ns["engine"] = native::property(engine_getter);

        nb::object session_getter =
            cls.def("session", [mod](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   nb::object cached = self.attr("_SESSION");
                   if (truthy(cached))
                       return cached;
                   native::LockGuard held(self.attr("session_lock"));
                   if (!truthy(self.attr("_SESSION")))
                       self.attr("_SESSION") = mod.attr("Session")(
                           "bind"_a = self.attr("engine"), "expire_on_commit"_a = false);
                   return self.attr("_SESSION");
               })
                .arg("self")
                .returns(m.attr("Session"))
                .build();
        ns["session"] = native::property(session_getter);

        ns["new_session"] = cls.def("new_session", [mod](Args &a) {
                                   return mod.attr("Session")("bind"_a = a[0].attr("engine"),
                                                              "expire_on_commit"_a = false);
                               })
                                .arg("self")
                                .returns(m.attr("Session"))
                                .doc("Return a new session.")
                                .build();

        for (const UrlBuilder &b : kUrlBuilders) {
            const char *prefix = b.prefix;
            ns[b.name] = native::staticmethod(
                cls.def(b.name, [prefix](Args &a) {
                       return nb::str("{}{}:{}@{}/{}")
                           .format(prefix, format_empty(a[0]), format_empty(a[1]),
                                   format_empty(a[2]), format_empty(a[3]));
                   })
                    .arg("user").annotate(str_type)
                    .arg("pw").annotate(str_type)
                    .arg("network_path").annotate(str_type)
                    .arg("database").annotate(str_type)
                    .returns(str_type)
                    .doc(b.doc)
                    .build());
        }

        ns["build_schema"] =
            cls.def("build_schema", [mod](Args &a) {
                   nb::handle self = a[0];
                   // Two builds at once would both try to create the same tables.
                   native::LockGuard held(self.attr("session_lock"));
                   nb::object orm = native::import("quorl_shared.orm");
                   nb::object metadata = orm.attr("metadata");
                   // An equality test: True, 1 and 1.0 ask for the drop, other truths do not.
                   bool drop = a[1].equal(nb::handle(Py_True));
                   nb::object engine = self.attr("engine");
                   if (!drop && schema_complete(mod, engine, metadata)) return;
                   // Other processes build at the same time (server workers starting
                   // together): one transaction, one builder at a time.
                   with_block(engine.attr("begin")(), [&](nb::handle connection) {
                       serialize_builders(connection);
                       if (drop) {
                           drop_through_reflection(mod, connection, metadata);
                           drop_all_quietly(metadata, connection);
                       }
                       metadata.attr("create_all")("bind"_a = connection);
                   });
               })
                .arg("self")
                .arg("drop_all_existing", nb::bool_(false)).annotate(bool_type)
                .returns(nb::none())
                .doc(kBuildSchemaDoc)
                .build();

        ns["optimize"] = cls.def("optimize", [](Args &a) {
                                nb::handle self = a[0];
                                nb::object url = self.attr("DB_URL");
                                if (truthy(url) && mentions_sqlite(url))
                                    with_block(self.attr("engine").attr("begin")(),
                                               [](nb::handle connection) {
                                                   connection.attr("execute")("VACUUM");
                                               });
                            })
                             .arg("self")
                             .returns(nb::none())
                             .doc("Optimize the current DB.")
                             .build();

        ns["sql_to_df"] = cls.def("sql_to_df", [mod](Args &a) {
                                 nb::handle self = a[0];
                                 return mod.attr("pd").attr("read_sql")(
                                     a[1], self.attr("session").attr("bind"));
                             })
                              .arg("self")
                              .arg("sql").annotate(str_type)
                              .returns(m.attr("pd").attr("DataFrame"))
                              .doc("Execute SQL and return as DataFrame.")
                              .build();
    });
    m.attr("Database") = database;

    make_pool_listeners(scope);
    // A forked child renews what it must not share with its parent.
    nb::object after_fork = scope.def("_after_fork_in_child", [mod](Args &) {
                                   for (nb::handle self : to_list(live_databases())) {
                                       try {
                                           renew_after_fork(mod, self);
                                       } catch (nb::python_error &e) {
                                           e.discard_as_unraisable(self);
                                       }
                                   }
                                   return nb::none();
                               })
                                .build();
    native::import_from("os", "register_at_fork")("after_in_child"_a = after_fork);
}

}  // namespace quorl::db
