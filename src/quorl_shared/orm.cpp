// quorl_shared.orm: the relational schema. The tables are data below; one
// generic builder turns each entry into a declarative class.
#include "quorl_shared/modules.h"

#include <cctype>
#include <map>
#include <vector>

namespace quorl::orm {

namespace {

// Column kinds the schema uses. All but Reference stand for a SQLAlchemy type of the same name;
// Reference means a foreign key, which takes its type from the column it points at.
enum class Type { String, Integer, Float, Boolean, DateTime, JSON, PickleType, Reference };

// What a column has beyond its type. A column carries one option at most, so the two kinds of
// primary key are separate values rather than flags to combine.
enum class Option {
    none,
    identifier,   // primary key with a new identifier as default
    primary_key,  // link column of a joined-table child
    not_null,
};

// One column as plain data. The schema also fills it by position, as in {"id", Type::String, 25,
// nullptr, Option::identifier}, so reordering the members would change what those entries mean.
// The pointers are not copied; they refer to string literals.
struct Col {
    const char *name;
    Type type;
    int width = 0;                 // String only; 0: no width
    const char *target = nullptr;  // Reference only: "table.id"
    Option option = Option::none;
};

// A link from one class to another, stored under `name`. With a single foreign key between the two
// tables SQLAlchemy finds the join itself, as for Feature and Model. Model has six foreign keys to
// dataset, so each of its Dataset links must say which one it follows.
struct Rel {
    const char *name;
    const char *target;                 // class name, resolved late by the registry
    const char *primaryjoin = nullptr;  // only where two classes meet on several paths
};

// One declarative class. `base` must be "Base" or the `cls` of an earlier entry, because init()
// looks it up among the classes already made.
struct Table {
    const char *cls;
    const char *base;
    std::vector<Col> columns;
    std::vector<Rel> relationships;
    bool abstract = false;
};

// Shorthands that keep the schema readable. Width 0 gives a String with no length, so text("uri")
// becomes String and text("name", 50) becomes String(50).
Col text(const char *name, int width = 0) { return {name, Type::String, width}; }
Col integer(const char *name) { return {name, Type::Integer}; }
Col real(const char *name) { return {name, Type::Float}; }
Col flag(const char *name) { return {name, Type::Boolean}; }
Col when(const char *name) { return {name, Type::DateTime}; }
Col json(const char *name) { return {name, Type::JSON}; }
Col pickled(const char *name) { return {name, Type::PickleType}; }
// `target` uses the table name in snake case, not the class name: "feature_selection.id", not
// "FeatureSelection.id". The 0 only fills the width position, since the size follows from the
// referenced column.
Col ref(const char *name, const char *target, Option option = Option::none) {
    return {name, Type::Reference, 0, target, option};
}

// OrmBase first, then the 18 tables in declaration order.
const std::vector<Table> &schema() {
    // A parent class must stand before its child: FeatureSelectionJournal comes before
    // FeatureSelectionJournalPerf. Foreign keys and relationships are strings resolved later, so
    // they may point forward, as FeatureSelection does to Model. Columns such as parent_id and
    // quorl_id have the identifier's width of 25 but are plain text, so the database does not
    // check that the row they name exists.
    static const std::vector<Table> tables = {
        {"OrmBase", "Base",
         {{"id", Type::String, 25, nullptr, Option::identifier},
          text("__user__", 50), text("__node__", 50), text("__version__", 50)},
         {},
         true},
        {"Benchmark", "OrmBase",
         {text("name", 50), text("description", 255), text("version", 50), when("start"),
          when("end"), real("seconds"), text("total_benchmarks"), when("created"),
          when("updated")},
         {}},
        {"Blob", "OrmBase",
         {pickled("data"), when("expires"), text("content_type"), text("filename"),
          text("extension"), text("uri"), integer("rows"), integer("cols"),
          json("column_names")},
         {}},
        {"Dataset", "OrmBase",
         {flag("validated"), flag("conditioned"), text("title", 50), text("description", 255),
          text("path", 255), text("parent_id", 25), text("dataset_store", 50),
          when("retain_local_data_until"), when("created"), when("updated")},
         {}},
        {"Disparity", "OrmBase",
         {text("disparity_type"), pickled("summary_table"), json("protected_groups"),
          json("reference_groups"), json("group_categories"), real("air_threshold"),
          real("percent_difference_threshold"), integer("max_for_fishers"),
          pickled("summary_table_hstacked"), real("fdr_threshold"), real("smd_threshold"),
          real("residual_smd_threshold"), text("smd_denominator", 50),
          text("residual_smd_denominator", 50), flag("lower_score_favorable"),
          real("odds_ratio_threshold"), flag("shift_zeros"), real("p_value_threshold"),
          real("difference_threshold"), real("ratio_threshold"), text("shortfall_method", 50),
          when("created"), when("updated")},
         {}},
        {"Explanation", "OrmBase", {text("link"), when("created"), when("updated")}, {}},
        {"FeatureSelection", "OrmBase",
         {ref("model_id", "model.id"), real("training_subsampling"),
          real("quality_subsampling"), real("disparity_subsampling"),
          integer("minimum_features"), integer("maximum_features"),
          integer("initial_epoch_size"), integer("epoch_size"), integer("n_epochs"),
          real("combination_rate"), real("combination_degree"), flag("keep_estimators"),
          flag("parallel_build"), when("stop_time"), text("state"), pickled("baselines"),
          integer("job_percent"), when("job_start"), when("job_end"), integer("epoch"),
          pickled("_zemoizer"), pickled("_memoizer"), pickled("_gene_pool"),
          pickled("_objective_pool"), pickled("_ext_props"), when("created"),
          when("updated")},
         {{"model", "Model", "FeatureSelection.model_id == Model.id"}}},
        {"HyperparameterTuning", "OrmBase",
         {ref("model_id", "model.id"), real("training_subsampling"),
          real("quality_subsampling"), real("disparity_subsampling"),
          integer("n_explorations"), integer("n_evaluations"), when("stop_time"),
          text("state"), json("baselines"), integer("job_percent"), when("job_start"),
          when("job_end"), integer("epoch"), json("_bounds"), pickled("_queue"),
          json("_memoizer"), pickled("_ext_props"), when("created"), when("updated")},
         {{"model", "Model", "HyperparameterTuning.model_id == Model.id"}}},
        {"Log", "OrmBase",
         {when("datetime"), text("text"), integer("log_level"), text("quorl_id", 25),
          flag("for_display"), text("group", 25), text("mimetype", 25), when("created"),
          when("updated")},
         {}},
        {"Model", "OrmBase",
         {text("alias", 50), text("model_type", 50), ref("training_data_id", "dataset.id"),
          ref("quality_data_id", "dataset.id"), ref("disparity_data_id", "dataset.id"),
          ref("early_stopping_data_id", "dataset.id"), ref("explained_data_id", "dataset.id"),
          ref("reference_data_id", "dataset.id"), text("label", 50), integer("random_state"),
          text("id_column", 50), text("sample_weight", 50), text("intercept", 50),
          pickled("custom_quality_fx"), text("outcome_method", 50), real("outcome_cutoff"),
          flag("lower_score_favorable"), pickled("custom_outcome_fx"),
          pickled("custom_transformed_score_fx"), text("quality_metric", 50),
          json("protected_groups"), json("reference_groups"), json("group_categories"),
          text("disparity_calculation", 50), real("air_threshold"),
          real("percent_difference_threshold"), integer("max_for_fishers"),
          real("smd_threshold"), text("smd_denominator", 50), text("shortfall_method", 50),
          text("prediction_column", 50), real("quality"), ref("disparity_id", "disparity.id"),
          ref("explanation_id", "explanation.id"), real("quorl_quality"),
          real("quorl_disparity"), text("model_state", 50), when("build_start"),
          integer("build_percent"), when("build_end"), pickled("output_estimator"),
          pickled("custom_estimator"), text("title", 50), text("description", 255),
          text("parent_id", 25), ref("feature_selection_id", "feature_selection.id"),
          ref("hyperparameter_tuning_id", "hyperparameter_tuning.id"), integer("model_no"),
          integer("epoch"), text("group", 25), flag("keep_data"),
          flag("keep_custom_estimator"), flag("keep_output_estimator"), pickled("_ext_props"),
          when("created"), when("updated")},
         {{"disparity_data", "Dataset", "Model.disparity_data_id == Dataset.id"},
          {"disparity", "Disparity"},
          {"early_stopping_data", "Dataset", "Model.early_stopping_data_id == Dataset.id"},
          {"explained_data", "Dataset", "Model.explained_data_id == Dataset.id"},
          {"explanation", "Explanation"},
          {"feature_selection", "FeatureSelection",
           "Model.feature_selection_id == FeatureSelection.id"},
          {"hyperparameter_tuning", "HyperparameterTuning",
           "Model.hyperparameter_tuning_id == HyperparameterTuning.id"},
          {"quality_data", "Dataset", "Model.quality_data_id == Dataset.id"},
          {"reference_data", "Dataset", "Model.reference_data_id == Dataset.id"},
          {"training_data", "Dataset", "Model.training_data_id == Dataset.id"}}},
        {"User", "OrmBase",
         {text("username", 50), text("email", 50), text("full_name", 50), flag("disabled"),
          when("created"), when("updated")},
         {}},
        {"BenchmarkTestResult", "OrmBase",
         {ref("benchmark_id", "benchmark.id"), text("name", 50), text("description", 255),
          text("version", 50), when("start"), when("end"), real("seconds"), real("mib"),
          text("stdout", 2000), text("stderr", 2000), when("created"), when("updated")},
         {{"benchmark", "Benchmark"}}},
        {"Feature", "OrmBase",
         {ref("model_id", "model.id"), text("name", 50), text("category", 50),
          text("description", 255), integer("monotonicity"), text("aggregation", 50),
          when("created"), when("updated")},
         {{"model", "Model"}}},
        {"FeatureSelectionJournal", "OrmBase",
         {ref("feature_selection_id", "feature_selection.id"), integer("seq"),
          when("timestamp"), integer("cumulative_models_built"), integer("minimum_features"),
          integer("maximum_features"), pickled("training_subsampling"),
          pickled("quality_subsampling"), pickled("disparity_subsampling"),
          integer("initial_epoch_size"), integer("epoch_size"), integer("n_epochs"),
          real("combination_degree"), real("combination_rate"), when("stop_time"),
          text("state", 50), when("created"), when("updated")},
         {{"feature_selection", "FeatureSelection"}}},
        {"FeatureSelectionJournalPerf", "FeatureSelectionJournal",
         {ref("feature_selection_journal_id", "feature_selection_journal.id",
              Option::primary_key),
          integer("epoch_no"), real("evaluate"), integer("evaluate_bytes"), real("survivors"),
          integer("survivors_bytes"), real("journal"), integer("journal_bytes"),
          real("proliferate"), integer("proliferate_bytes"), real("display"),
          integer("display_bytes"), real("merge"), integer("merge_bytes"), real("write"),
          integer("write_bytes"), real("total"), integer("total_bytes"),
          real("memory_total_gb"), real("memory_available_gb"), real("memory_used_percent"),
          real("memory_used_gb"), real("memory_free_gb")},
         {}},
        {"Hyperparameter", "OrmBase",
         {ref("model_id", "model.id"), {"name", Type::String, 50, nullptr, Option::not_null},
          pickled("value"), text("group", 50), flag("is_factory"), flag("tunable"),
          real("lower_bound"), real("upper_bound"), integer("step"),
          pickled("possible_values"), when("created"), when("updated")},
         {{"model", "Model"}}},
        {"HyperparameterTuningEvaluationPerf", "OrmBase",
         {ref("hyperparameter_tuning_id", "hyperparameter_tuning.id"), integer("epoch_no"),
          real("proliferate"), real("evaluate"), real("merge"), real("write"), real("total")},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournal", "OrmBase",
         {ref("hyperparameter_tuning_id", "hyperparameter_tuning.id"), integer("seq"),
          when("timestamp"), integer("cumulative_models_built"), real("training_subsampling"),
          real("quality_subsampling"), real("disparity_subsampling"), when("stop_time"),
          text("state", 50), when("created"), when("updated")},
         {{"hyperparameter_tuning", "HyperparameterTuning"}}},
        {"HyperparameterTuningJournalPerf", "HyperparameterTuningJournal",
         {ref("hyperparameter_tuning_journal_id", "hyperparameter_tuning_journal.id",
              Option::primary_key),
          integer("epoch_no"), real("clone"), real("build_alternative"), real("shortfall"),
          real("persist_alternative"), real("memoize"), real("merge"), real("write"),
          real("total")},
         {}},
    };
    return tables;
}

// BenchmarkTestResult -> benchmark_test_result
std::string snake_case(const char *name) {
    // The result becomes the table name, and the foreign key targets in the schema must match it
    // letter for letter. Renaming a class therefore means changing the "table.id" strings that
    // point to it.
    std::string out;
    for (const char *p = name; *p; ++p) {
        // The character functions are undefined for negative values, which a plain char can hold,
        // so the byte is made unsigned first.
        unsigned char c = (unsigned char) *p;
        if (std::isupper(c)) {
            // An underscore goes before each capital except the first: "User" gives "user" and
            // "FeatureSelection" gives "feature_selection". A run of capitals is split letter by
            // letter, so a name like "ABTest" would give "a_b_test".
            if (p != name)
                out += '_';
            out += (char) std::tolower(c);
        } else {
            out += (char) c;
        }
    }
    return out;
}

// The dependency's names this module works with.
struct Sa {
    // The orm module itself. Types and functions are read from its attributes, so init() must bind
    // the imported names before a column or relationship is made.
    nb::module_ m;
    nb::object type(Type t) const {
        switch (t) {
            case Type::String: return m.attr("String");
            case Type::Integer: return m.attr("Integer");
            case Type::Float: return m.attr("Float");
            case Type::Boolean: return m.attr("Boolean");
            case Type::DateTime: return m.attr("DateTime");
            case Type::JSON: return m.attr("JSON");
            case Type::PickleType: return m.attr("PickleType");
            // A Reference has no type of its own. make_column() turns it into a ForeignKey before
            // asking for a type, so the None below is not used for it.
            case Type::Reference: break;
        }
        return nb::none();
    }
};

// Builds a new Column from one entry. The first argument depends on the kind: ref("model_id",
// "model.id") gives ForeignKey("model.id"), text("name", 50) gives String(50), and integer("rows")
// gives Integer. The column gets no name here; SQLAlchemy takes it from the attribute that init()
// stores it under.
nb::object make_column(const Sa &sa, const Col &c) {
    nb::object Column = sa.m.attr("Column");
    nb::object first;
    if (c.type == Type::Reference)
        first = sa.m.attr("ForeignKey")(c.target);
    else if (c.width)
        first = sa.type(c.type)(c.width);
    else
        first = sa.type(c.type);  // the type itself, not an instance
    // Columns without an option, and foreign keys among them, stay nullable, which is SQLAlchemy's
    // default for columns outside the primary key.
    switch (c.option) {
        case Option::none: return Column(first);
        case Option::identifier:
            // The function itself is passed, not its result, so SQLAlchemy calls it for each
            // inserted row that has no id. Calling it here would give all rows the same default.
            // It is a static method, so it needs no Utilities instance.
            return Column(first, "primary_key"_a = true,
                          "default"_a = sa.m.attr("Utilities").attr("get_new_id"));
        // No default here: when a child row is flushed, SQLAlchemy copies the parent row's id into
        // this column, so both halves of the joined row share one key.
        case Option::primary_key: return Column(first, "primary_key"_a = true);
        case Option::not_null: return Column(first, "nullable"_a = false);
    }
    // Reached only if `option` holds a value outside the enum, since each case above returns.
    return Column(first);
}

// The strings name Python classes, not tables, and SQLAlchemy evaluates them when it configures
// the mappers, by which time classes declared later exist. No back reference is set up:
// FeatureSelection.model and Model.feature_selection are independent links, and assigning one does
// not change the other.
nb::object make_relationship(const Sa &sa, const Rel &r) {
    nb::object relationship = sa.m.attr("relationship");
    if (r.primaryjoin)
        return relationship(r.target, "primaryjoin"_a = r.primaryjoin);
    return relationship(r.target);
}

// Puts save and as_dict into the class namespace `ns`. init() calls this for the abstract base
// alone, and the table classes inherit both methods.
void add_row_methods(const Scope &scope, nb::dict ns, nb::handle Session) {
    ns["save"] = scope.def("save", [](Args &a) {
                          nb::handle self = a[0], session = a[1];
                          // The work shared by both paths below. `session` is a parameter of its
                          // own because on_session() supplies the session to use. An id that is
                          // None or empty marks a new row, which gets its identifier in the flush
                          // that the commit triggers. merge copies the values onto the session's
                          // own instance for that id, so `self` does not become part of the
                          // session unless it already was.
                          auto store = [self](nb::handle session) {
                              // Rows with an identifier may already be stored: merge them.
                              if (truthy(self.attr("id")))
                                  session.attr("merge")(self);
                              else
                                  session.attr("add")(self);
                              session.attr("commit")();
                              return nb::none();
                          };
                          // Fetched on each call, because the root creates `db` after this module
                          // may have loaded.
                          nb::object db = from_root("db");
                          // The test is for identity: only the Database's own cached session is
                          // shared and needs its lock. on_session() also does the rollback on
                          // failure, so this path has no try block.
                          if (db.attr("_SESSION").is(session)) {
                              db::on_session(db, store);
                              return;
                          }
                          // The caller's own session: a failed commit leaves it usable.
                          try {
                              store(session);
                          } catch (nb::python_error &) {
                              // After a failed flush SQLAlchemy refuses further work on a session
                              // until it is rolled back. The error is then rethrown unchanged, so
                              // the caller still learns that nothing was stored. If the rollback
                              // itself raises, that error goes on instead.
                              session.attr("rollback")();
                              throw;
                          }
                      })
                     .arg("self")
                     .arg("session").annotate(Session)
                     .returns(nb::none())
                     .build();
    // Reads the columns from the table, so a column added to the schema appears without a change
    // here. Relationships are not columns and stay out. Values are the attributes' own objects,
    // not copies, so changing a list or dict in the result changes the row's value too.
    ns["as_dict"] = scope.def("as_dict", [](Args &a) {
                             nb::handle self = a[0];
                             nb::dict out;
                             // `__table__` is the class's own table. For a joined-table child such
                             // as FeatureSelectionJournalPerf it holds the child's columns,
                             // starting with feature_selection_journal_id, and not those of the
                             // parent table.
                             for (nb::handle column : self.attr("__table__").attr("columns")) {
                                 nb::object name = column.attr("name");
                                 // Works because init() stores each column under its own name, so
                                 // attribute and column names are the same.
                                 out[name] = nb::getattr(self, name);
                             }
                             return out;
                         })
                        .arg("self")
                        .returns(nb::handle((PyObject *) &PyDict_Type))
                        .build();
}

}  // namespace

// The order matters: imported names are bound on the module first, since the column builder reads
// them from there, then comes the declarative base, then the classes in schema order.
void init(nb::module_ m) {
    Scope scope("quorl_shared.orm");

    m.attr("Utilities") = native::import_from("quorl_shared._utilities", "Utilities");
    for (const char *name : {"JSON", "Boolean", "Column", "DateTime", "Float", "ForeignKey",
                             "Integer", "PickleType", "String"})
        m.attr(name) = native::import_from("sqlalchemy", name);
    m.attr("declarative_base") = native::import_from("sqlalchemy.ext.declarative", "declarative_base");
    m.attr("Session") = native::import_from("sqlalchemy.orm", "Session");
    m.attr("relationship") = native::import_from("sqlalchemy.orm", "relationship");

    // One base for all classes gives them one registry and one metadata object. That is what lets
    // strings such as "Model" and "model.id" be resolved across classes.
    nb::object Base = m.attr("declarative_base")();
    m.attr("Base") = Base;
    m.attr("metadata") = Base.attr("metadata");

    Sa sa{m};
    // Finished classes by name, seeded with the root of the hierarchy so that OrmBase can find its
    // parent.
    std::map<std::string, nb::object> classes{{"Base", Base}};
    for (const Table &t : schema()) {
        // at() throws if the parent has not been made yet, so a wrongly ordered entry stops the
        // import instead of yielding a class with the wrong base.
        nb::object base = classes.at(t.base);
        // SQLAlchemy maps a class at the moment it is created, so table name, columns and
        // relationships must all be in the namespace by then. The abstract base gets no table; its
        // id, `__user__`, `__node__` and `__version__` columns are copied into the tables of the
        // classes that derive directly from it.
        nb::object cls = native::new_class(scope, t.cls, nb::make_tuple(base), [&](nb::dict ns) {
            if (t.abstract)
                ns["__abstract__"] = true;
            else
                ns["__tablename__"] = snake_case(t.cls);
            for (const Col &c : t.columns)
                ns[c.name] = make_column(sa, c);
            for (const Rel &r : t.relationships)
                ns[r.name] = make_relationship(sa, r);
            if (t.abstract)
                add_row_methods(scope.nested(t.cls), ns, m.attr("Session"));
        });
        // Recorded under the class name for later entries: HyperparameterTuningJournalPerf finds
        // HyperparameterTuningJournal here. The module attribute set next is what importers of
        // quorl_shared.orm see.
        classes[t.cls] = cls;
        m.attr(t.cls) = cls;
    }
}

}  // namespace quorl::orm
