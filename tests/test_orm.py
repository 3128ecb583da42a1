"""The relational schema of quorl_shared.orm, on fresh SQLite files."""
import datetime
import re

import pytest
import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session
from sqlalchemy.orm.interfaces import MANYTOONE

from quorl_shared import orm
from quorl_shared._config import Config
from quorl_shared._db import Database

ID_RE = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,16}$")

# Column specs: name, then type (S=String, I=Integer, F=Float, B=Boolean,
# DT=DateTime, J=JSON, P=PickleType, R=reference to another table's id) with
# an optional width; "!" marks a not-null column, "*" a primary key.
AUDIT = "id S25*, __user__ S50, __node__ S50, __version__ S50"
STAMPS = "created DT, updated DT"

# class name, table name, columns (in physical order)
TABLES = [
    ("Benchmark", "benchmark",
     f"{AUDIT}, name S50, description S255, version S50, start DT, end DT, seconds F, "
     f"total_benchmarks S, {STAMPS}"),
    ("Blob", "blob",
     f"{AUDIT}, data P, expires DT, content_type S, filename S, extension S, uri S, rows I, "
     "cols I, column_names J"),
    ("Dataset", "dataset",
     f"{AUDIT}, validated B, conditioned B, title S50, description S255, path S255, "
     f"parent_id S25, dataset_store S50, retain_local_data_until DT, {STAMPS}"),
    ("Disparity", "disparity",
     f"{AUDIT}, disparity_type S, summary_table P, protected_groups J, reference_groups J, "
     "group_categories J, air_threshold F, percent_difference_threshold F, max_for_fishers I, "
     "summary_table_hstacked P, fdr_threshold F, smd_threshold F, residual_smd_threshold F, "
     "smd_denominator S50, residual_smd_denominator S50, lower_score_favorable B, "
     "odds_ratio_threshold F, shift_zeros B, p_value_threshold F, difference_threshold F, "
     f"ratio_threshold F, shortfall_method S50, {STAMPS}"),
    ("Explanation", "explanation", f"{AUDIT}, link S, {STAMPS}"),
    ("FeatureSelection", "feature_selection",
     f"{AUDIT}, model_id R, training_subsampling F, quality_subsampling F, "
     "disparity_subsampling F, minimum_features I, maximum_features I, initial_epoch_size I, "
     "epoch_size I, n_epochs I, combination_rate F, combination_degree F, keep_estimators B, "
     "parallel_build B, stop_time DT, state S, baselines P, job_percent I, job_start DT, "
     "job_end DT, epoch I, _zemoizer P, _memoizer P, _gene_pool P, _objective_pool P, "
     f"_ext_props P, {STAMPS}"),
    ("HyperparameterTuning", "hyperparameter_tuning",
     f"{AUDIT}, model_id R, training_subsampling F, quality_subsampling F, "
     "disparity_subsampling F, n_explorations I, n_evaluations I, stop_time DT, state S, "
     "baselines J, job_percent I, job_start DT, job_end DT, epoch I, _bounds J, _queue P, "
     f"_memoizer J, _ext_props P, {STAMPS}"),
    ("Log", "log",
     f"{AUDIT}, datetime DT, text S, log_level I, quorl_id S25, for_display B, group S25, "
     f"mimetype S25, {STAMPS}"),
    ("Model", "model",
     f"{AUDIT}, alias S50, model_type S50, training_data_id R, quality_data_id R, "
     "disparity_data_id R, early_stopping_data_id R, explained_data_id R, reference_data_id R, "
     "label S50, random_state I, id_column S50, sample_weight S50, intercept S50, "
     "custom_quality_fx P, outcome_method S50, outcome_cutoff F, lower_score_favorable B, "
     "custom_outcome_fx P, custom_transformed_score_fx P, quality_metric S50, "
     "protected_groups J, reference_groups J, group_categories J, disparity_calculation S50, "
     "air_threshold F, percent_difference_threshold F, max_for_fishers I, smd_threshold F, "
     "smd_denominator S50, shortfall_method S50, prediction_column S50, quality F, "
     "disparity_id R, explanation_id R, quorl_quality F, quorl_disparity F, model_state S50, "
     "build_start DT, build_percent I, build_end DT, output_estimator P, custom_estimator P, "
     "title S50, description S255, parent_id S25, feature_selection_id R, "
     "hyperparameter_tuning_id R, model_no I, epoch I, group S25, keep_data B, "
     f"keep_custom_estimator B, keep_output_estimator B, _ext_props P, {STAMPS}"),
    ("User", "user",
     f"{AUDIT}, username S50, email S50, full_name S50, disabled B, {STAMPS}"),
    ("BenchmarkTestResult", "benchmark_test_result",
     f"{AUDIT}, benchmark_id R, name S50, description S255, version S50, start DT, end DT, "
     f"seconds F, mib F, stdout S2000, stderr S2000, {STAMPS}"),
    ("Feature", "feature",
     f"{AUDIT}, model_id R, name S50, category S50, description S255, monotonicity I, "
     f"aggregation S50, {STAMPS}"),
    ("FeatureSelectionJournal", "feature_selection_journal",
     f"{AUDIT}, feature_selection_id R, seq I, timestamp DT, cumulative_models_built I, "
     "minimum_features I, maximum_features I, training_subsampling P, quality_subsampling P, "
     "disparity_subsampling P, initial_epoch_size I, epoch_size I, n_epochs I, "
     f"combination_degree F, combination_rate F, stop_time DT, state S50, {STAMPS}"),
    ("FeatureSelectionJournalPerf", "feature_selection_journal_perf",
     "feature_selection_journal_id R*, epoch_no I, evaluate F, evaluate_bytes I, survivors F, "
     "survivors_bytes I, journal F, journal_bytes I, proliferate F, proliferate_bytes I, "
     "display F, display_bytes I, merge F, merge_bytes I, write F, write_bytes I, total F, "
     "total_bytes I, memory_total_gb F, memory_available_gb F, memory_used_percent F, "
     "memory_used_gb F, memory_free_gb F"),
    ("Hyperparameter", "hyperparameter",
     f"{AUDIT}, model_id R, name S50!, value P, group S50, is_factory B, tunable B, "
     f"lower_bound F, upper_bound F, step I, possible_values P, {STAMPS}"),
    ("HyperparameterTuningEvaluationPerf", "hyperparameter_tuning_evaluation_perf",
     f"{AUDIT}, hyperparameter_tuning_id R, epoch_no I, proliferate F, evaluate F, merge F, "
     "write F, total F"),
    ("HyperparameterTuningJournal", "hyperparameter_tuning_journal",
     f"{AUDIT}, hyperparameter_tuning_id R, seq I, timestamp DT, cumulative_models_built I, "
     "training_subsampling F, quality_subsampling F, disparity_subsampling F, stop_time DT, "
     f"state S50, {STAMPS}"),
    ("HyperparameterTuningJournalPerf", "hyperparameter_tuning_journal_perf",
     "hyperparameter_tuning_journal_id R*, epoch_no I, clone F, build_alternative F, "
     "shortfall F, persist_alternative F, memoize F, merge F, write F, total F"),
]
CLASS_NAMES = [c for c, _, _ in TABLES]
TABLE_OF = {c: t for c, t, _ in TABLES}

# (table, column) -> referenced table; every reference points at its id.
FOREIGN_KEYS = {
    **{("model", f"{role}_data_id"): "dataset"
       for role in ("training", "quality", "disparity", "early_stopping", "explained",
                    "reference")},
    ("model", "disparity_id"): "disparity",
    ("model", "explanation_id"): "explanation",
    ("model", "feature_selection_id"): "feature_selection",
    ("model", "hyperparameter_tuning_id"): "hyperparameter_tuning",
    ("feature_selection", "model_id"): "model",
    ("hyperparameter_tuning", "model_id"): "model",
    ("benchmark_test_result", "benchmark_id"): "benchmark",
    ("feature", "model_id"): "model",
    ("hyperparameter", "model_id"): "model",
    ("feature_selection_journal", "feature_selection_id"): "feature_selection",
    ("feature_selection_journal_perf", "feature_selection_journal_id"):
        "feature_selection_journal",
    ("hyperparameter_tuning_journal", "hyperparameter_tuning_id"): "hyperparameter_tuning",
    ("hyperparameter_tuning_evaluation_perf", "hyperparameter_tuning_id"):
        "hyperparameter_tuning",
    ("hyperparameter_tuning_journal_perf", "hyperparameter_tuning_journal_id"):
        "hyperparameter_tuning_journal",
}

# class -> its relationships in declaration order: (name, target, join condition)
RELATIONSHIPS = {
    "FeatureSelection": [("model", "Model", "feature_selection.model_id = model.id")],
    "HyperparameterTuning": [("model", "Model", "hyperparameter_tuning.model_id = model.id")],
    "Model": [
        ("disparity_data", "Dataset", "model.disparity_data_id = dataset.id"),
        ("disparity", "Disparity", None),
        ("early_stopping_data", "Dataset", "model.early_stopping_data_id = dataset.id"),
        ("explained_data", "Dataset", "model.explained_data_id = dataset.id"),
        ("explanation", "Explanation", None),
        ("feature_selection", "FeatureSelection",
         "model.feature_selection_id = feature_selection.id"),
        ("hyperparameter_tuning", "HyperparameterTuning",
         "model.hyperparameter_tuning_id = hyperparameter_tuning.id"),
        ("quality_data", "Dataset", "model.quality_data_id = dataset.id"),
        ("reference_data", "Dataset", "model.reference_data_id = dataset.id"),
        ("training_data", "Dataset", "model.training_data_id = dataset.id"),
    ],
    "BenchmarkTestResult": [("benchmark", "Benchmark", None)],
    "Feature": [("model", "Model", None)],
    "Hyperparameter": [("model", "Model", None)],
    "FeatureSelectionJournal": [("feature_selection", "FeatureSelection", None)],
    "HyperparameterTuningEvaluationPerf": [
        ("hyperparameter_tuning", "HyperparameterTuning", None)],
    "HyperparameterTuningJournal": [("hyperparameter_tuning", "HyperparameterTuning", None)],
}

DECLARED = {"S": sa.String, "I": sa.Integer, "F": sa.Float, "B": sa.Boolean,
            "DT": sa.DateTime, "J": sa.JSON, "P": sa.PickleType}
# What SQLite reports back for each declared type.
PHYSICAL = {"S": "VARCHAR", "R": "VARCHAR", "I": "INTEGER", "F": "FLOAT", "B": "BOOLEAN",
            "DT": "DATETIME", "J": "JSON", "P": "BLOB"}


def parse_columns(spec):
    """[(name, kind, width, nullable, primary_key)] from a column spec."""
    out = []
    for item in spec.split(", "):
        name, typ = item.split(" ")
        m = re.fullmatch(r"([A-Z]+)(\d*)([!*]?)", typ)
        kind, width, mark = m.group(1), int(m.group(2) or 0), m.group(3)
        if kind == "R":
            width = 25
        out.append((name, kind, width, mark == "", mark == "*"))
    return out


def sample_value(column):
    """A storable value for a column, chosen by its declared type."""
    t = column.type
    if isinstance(t, sa.PickleType):
        return {"pickled": {1, 2, 3}, "when": datetime.date(2024, 1, 2)}
    if isinstance(t, sa.JSON):
        return {"groups": ["a", "b"], "n": 2, "flag": True, "none": None}
    if isinstance(t, sa.DateTime):
        return datetime.datetime(2024, 5, 6, 7, 8, 9)
    if isinstance(t, sa.Boolean):
        return True
    if isinstance(t, sa.Float):
        return 1.5
    if isinstance(t, sa.Integer):
        return 7
    return f"{column.name[:8]}-text"


def sample_row(cls):
    """A row of `cls` with every column but its identifiers and references set."""
    values = {}
    for prop in sa.inspect(cls).column_attrs:
        column = prop.columns[0]
        if column.primary_key or column.foreign_keys:
            continue
        values[prop.key] = sample_value(column)
    return cls(**values)


def column_values(row):
    """Every mapped column of a row, parent table included, by attribute name."""
    return {p.key: getattr(row, p.key) for p in sa.inspect(type(row)).column_attrs}


def check_saves_and_loads(db, cls_name):
    """A sample row of the class, saved through the cached session, reads back whole."""
    cls = getattr(orm, cls_name)
    row = sample_row(cls)
    row.save(db.session)
    session = db.new_session()
    try:
        loaded = session.get(cls, row.id)
        assert column_values(loaded) == column_values(row)
        assert loaded.as_dict() == row.as_dict()
    finally:
        session.close()


@pytest.fixture
def db(tmp_path):
    """A database handle on a new SQLite file with the schema built."""
    handle = Database(config=Config(DB_ENGINE_URL=f"sqlite:///{tmp_path / 'orm.db'}"),
                      version="3.2.2")
    handle.engine  # noqa: B018 - first read builds the schema
    yield handle
    handle.session.close()
    handle.engine.dispose()


class TestModule:
    def test_module_names_in_definition_order(self):
        names = [n for n in vars(orm) if not n.startswith("__")]
        assert names == [
            "Utilities", "JSON", "Boolean", "Column", "DateTime", "Float", "ForeignKey",
            "Integer", "PickleType", "String", "declarative_base", "Session", "relationship",
            "Base", "metadata", "OrmBase", *CLASS_NAMES,
        ]
        assert orm.metadata is orm.Base.metadata
        assert orm.__doc__ is None

    def test_orm_base_is_abstract_with_two_methods(self):
        assert orm.OrmBase.__dict__["__abstract__"] is True
        assert not hasattr(orm.OrmBase, "__table__")
        assert orm.OrmBase.__bases__ == (orm.Base,)
        assert orm.OrmBase.__doc__ is None
        own = [n for n in vars(orm.OrmBase) if not n.startswith("_")]
        assert own == ["id", "save", "as_dict"]
        assert str(__import__("inspect").signature(orm.OrmBase.save)) == (
            "(self, session: sqlalchemy.orm.session.Session) -> None")
        assert orm.OrmBase.as_dict.__annotations__ == {"return": dict}
        assert orm.OrmBase.save.__doc__ is None and orm.OrmBase.as_dict.__doc__ is None

    def test_registry_holds_exactly_the_table_classes(self):
        registered = {name for name in orm.Base.registry._class_registry
                      if not name.startswith("_sa_")}
        assert registered == set(CLASS_NAMES)
        assert list(orm.metadata.tables) == [TABLE_OF[c] for c in CLASS_NAMES]

    @pytest.mark.parametrize("cls_name,table,spec", TABLES, ids=CLASS_NAMES)
    def test_class_shape(self, cls_name, table, spec):
        cls = getattr(orm, cls_name)
        assert cls.__tablename__ == table
        assert cls.__module__ == "quorl_shared.orm" and cls.__qualname__ == cls_name
        assert cls.__doc__ is None
        assert "__table_args__" not in vars(cls) and "__mapper_args__" not in vars(cls)
        base = {"FeatureSelectionJournalPerf": orm.FeatureSelectionJournal,
                "HyperparameterTuningJournalPerf": orm.HyperparameterTuningJournal}
        assert cls.__bases__ == (base.get(cls_name, orm.OrmBase),)
        mapper = sa.inspect(cls)
        assert mapper.polymorphic_on is None and mapper.polymorphic_identity is None


class TestColumns:
    @pytest.mark.parametrize("cls_name,table,spec", TABLES, ids=CLASS_NAMES)
    def test_declared_columns(self, cls_name, table, spec):
        columns = list(orm.metadata.tables[table].columns)
        expected = parse_columns(spec)
        assert [c.name for c in columns] == [e[0] for e in expected]
        for column, (name, kind, width, nullable, primary_key) in zip(columns, expected):
            if kind == "R":
                assert len(column.foreign_keys) == 1, name
                assert type(column.type) is sa.String and column.type.length == 25, name
            else:
                assert not column.foreign_keys, name
                assert type(column.type) is DECLARED[kind], name
                assert getattr(column.type, "length", None) == (width or None), name
            if kind == "DT":
                assert column.type.timezone is False, name
            assert column.nullable is nullable, name
            assert column.primary_key is primary_key, name
            assert column.index is None and column.unique is None, name
            assert column.onupdate is None and column.server_default is None, name
            assert (column.default is not None) is (name == "id"), name

    @pytest.mark.parametrize("cls_name,table,spec", TABLES, ids=CLASS_NAMES)
    def test_physical_columns_on_sqlite(self, db, cls_name, table, spec):
        reflected = sa.inspect(db.engine).get_columns(table)
        expected = parse_columns(spec)
        assert [c["name"] for c in reflected] == [e[0] for e in expected]
        for column, (name, kind, width, nullable, _) in zip(reflected, expected):
            assert column["type"].__visit_name__.upper() == PHYSICAL[kind], name
            assert getattr(column["type"], "length", None) == (width or None), name
            assert column["nullable"] is nullable, name

    def test_exactly_eighteen_tables_and_no_other_schema_items(self, db):
        inspector = sa.inspect(db.engine)
        assert sorted(inspector.get_table_names()) == sorted(TABLE_OF.values())
        for table in TABLE_OF.values():
            assert inspector.get_indexes(table) == [], table
            assert inspector.get_unique_constraints(table) == [], table
            assert inspector.get_check_constraints(table) == [], table

    def test_twenty_foreign_keys(self, db):
        declared = {(fk.parent.table.name, fk.parent.name): fk.column.table.name
                    for t in orm.metadata.tables.values() for fk in t.foreign_keys
                    if fk.column.name == "id"}
        assert declared == FOREIGN_KEYS
        for t in orm.metadata.tables.values():
            for fkc in t.foreign_key_constraints:
                assert fkc.name is None and not fkc.use_alter
                assert fkc.ondelete is None and fkc.onupdate is None
        inspector = sa.inspect(db.engine)
        physical = {}
        for table in TABLE_OF.values():
            for fk in inspector.get_foreign_keys(table):
                assert fk["referred_columns"] == ["id"]
                (column,) = fk["constrained_columns"]
                physical[(table, column)] = fk["referred_table"]
        assert physical == FOREIGN_KEYS


class TestRelationships:
    @pytest.mark.parametrize("cls_name", CLASS_NAMES)
    def test_relationships(self, cls_name):
        mapper = sa.inspect(getattr(orm, cls_name))
        own = [r for r in mapper.relationships if r.parent is mapper]
        expected = RELATIONSHIPS.get(cls_name, [])
        assert [r.key for r in own] == [e[0] for e in expected]
        for rel, (_, target, join) in zip(own, expected):
            assert rel.mapper.class_ is getattr(orm, target)
            assert rel.direction is MANYTOONE and rel.uselist is False
            assert rel.backref is None and rel.back_populates is None
            if join is not None:
                assert str(rel.primaryjoin) == join

    @pytest.mark.parametrize("child,parent", [
        ("FeatureSelectionJournalPerf", "FeatureSelectionJournal"),
        ("HyperparameterTuningJournalPerf", "HyperparameterTuningJournal"),
    ])
    def test_children_inherit_parent_relationship(self, child, parent):
        rels = lambda name: [r.key for r in sa.inspect(getattr(orm, name)).relationships]
        assert rels(child) == rels(parent)

    def test_several_references_to_one_dataset(self, db):
        data = orm.Dataset(title="shared")
        model = orm.Model(training_data=data, quality_data=data)
        model.save(db.session)
        loaded = db.new_session().get(orm.Model, model.id)
        assert loaded.training_data_id == loaded.quality_data_id == data.id
        assert loaded.training_data.title == loaded.quality_data.title == "shared"
        assert loaded.disparity_data is None and loaded.reference_data is None

    def test_cycle_partners_are_independent(self, db):
        first, second = orm.Model(alias="first"), orm.Model(alias="second")
        job = orm.FeatureSelection(model=second)
        first.feature_selection = job
        first.save(db.session)
        assert first.feature_selection.model is second
        assert second.feature_selection is None

    def test_assigning_a_new_model_stores_it_first(self, db):
        feature = orm.Feature(name="age", model=orm.Model(alias="m"))
        feature.save(db.session)
        assert ID_RE.match(feature.model_id) and feature.model_id == feature.model.id
        assert db.new_session().get(orm.Model, feature.model_id).alias == "m"

    def test_empty_reference_reads_none(self, db):
        result = orm.BenchmarkTestResult(name="t")
        result.save(db.session)
        assert db.new_session().get(orm.BenchmarkTestResult, result.id).benchmark is None


class TestRows:
    def test_audit_columns_are_keywords_and_attributes(self, db):
        row = orm.User(username="ann", __user__="u", __node__="n", __version__="v")
        assert (row.__user__, row.__node__, row.__version__) == ("u", "n", "v")
        row.save(db.session)
        loaded = db.new_session().get(orm.User, row.id)
        assert (loaded.__user__, loaded.__node__, loaded.__version__) == ("u", "n", "v")
        assert orm.User(username="bob").__user__ is None

    def test_unknown_keyword_is_refused(self):
        with pytest.raises(TypeError):
            orm.User(nickname="x")

    def test_save_without_id_adds_and_makes_an_identifier(self, db):
        session = db.session
        row = orm.Benchmark(name="b")
        assert row.save(session) is None
        assert ID_RE.match(row.id)
        assert row in session
        assert db.new_session().get(orm.Benchmark, row.id).name == "b"

    def test_empty_id_is_added_and_kept(self, db):
        row = orm.Explanation(id="", link="l")
        row.save(db.session)
        assert row.id == "" and row in db.session
        assert db.sql_to_df("SELECT id, link FROM explanation").to_dict("records") == [
            {"id": "", "link": "l"}]

    def test_save_with_new_id_inserts_through_merge(self, db):
        row = orm.Dataset(id="GIVEN-ID", title="t")
        assert row.save(db.session) is None
        assert row not in db.session
        assert db.new_session().get(orm.Dataset, "GIVEN-ID").title == "t"

    def test_save_with_stored_id_updates_through_merge(self, db):
        orm.Dataset(id="D1", title="old", path="p").save(db.session)
        update = orm.Dataset(id="D1", title="new")
        update.save(db.session)
        assert update not in db.session
        # merge copies the attributes that were set; the others keep their stored value
        rows = db.sql_to_df("SELECT id, title, path FROM dataset").to_dict("records")
        assert rows == [{"id": "D1", "title": "new", "path": "p"}]

    def test_save_commits_everything_pending(self, db):
        session = db.new_session()
        session.add(orm.User(id="pending", username="p"))
        orm.User(username="saved").save(session)
        names = db.new_session().scalars(sa.select(orm.User.username)).all()
        assert sorted(names) == ["p", "saved"]
        session.close()

    def test_failed_save_reaches_caller_and_stores_nothing(self, db):
        session = db.new_session()
        with pytest.raises(IntegrityError):
            orm.Hyperparameter(tunable=True).save(session)
        session.rollback()
        orm.Hyperparameter(name="").save(session)
        names = db.sql_to_df("SELECT name FROM hyperparameter")["name"].tolist()
        assert names == [""]
        session.close()

    @pytest.mark.parametrize("cls_name", ["Benchmark", "Blob", "Model", "FeatureSelection",
                                          "HyperparameterTuning", "FeatureSelectionJournalPerf",
                                          "HyperparameterTuningJournalPerf"])
    def test_as_dict_of_a_new_row(self, cls_name):
        cls = getattr(orm, cls_name)
        spec = dict((c, s) for c, _, s in TABLES)[cls_name]
        d = cls().as_dict()
        assert list(d) == [e[0] for e in parse_columns(spec)]
        assert set(d.values()) == {None}

    def test_as_dict_sizes_and_edges(self):
        assert list(orm.Benchmark().as_dict())[:5] == [
            "id", "__user__", "__node__", "__version__", "name"]
        perf = list(orm.FeatureSelectionJournalPerf().as_dict())
        assert len(perf) == 23 and perf[:2] == ["feature_selection_journal_id", "epoch_no"]
        assert perf[-1] == "memory_free_gb" and "id" not in perf
        tuning = list(orm.HyperparameterTuningJournalPerf().as_dict())
        assert len(tuning) == 10 and tuning[0] == "hyperparameter_tuning_journal_id"
        assert tuning[-1] == "total"
        sizes = {c: len(getattr(orm, c)().as_dict()) for c in (
            "Model", "FeatureSelection", "HyperparameterTuning", "Blob", "Log", "User",
            "Benchmark", "BenchmarkTestResult")}
        assert sizes == {"Model": 60, "FeatureSelection": 31, "HyperparameterTuning": 23,
                         "Blob": 13, "Log": 13, "User": 10, "Benchmark": 13,
                         "BenchmarkTestResult": 16}

    def test_as_dict_gives_the_rows_own_objects(self):
        groups = ["a", "b"]
        table = {"x": 1}
        row = orm.Disparity(protected_groups=groups, summary_table=table,
                            created=datetime.datetime(2024, 1, 1))
        d = row.as_dict()
        assert d["protected_groups"] is groups and d["summary_table"] is table
        assert d["created"] == datetime.datetime(2024, 1, 1)
        assert "disparity" not in orm.Model().as_dict()

    @pytest.mark.parametrize("child,parent,link", [
        ("FeatureSelectionJournalPerf", "feature_selection_journal",
         "feature_selection_journal_id"),
        ("HyperparameterTuningJournalPerf", "hyperparameter_tuning_journal",
         "hyperparameter_tuning_journal_id"),
    ])
    def test_joined_child_is_two_rows(self, db, child, parent, link):
        row = getattr(orm, child)(epoch_no=4, state="done", merge=0.25)
        row.save(db.session)
        assert ID_RE.match(row.id) and getattr(row, link) == row.id
        parents = db.sql_to_df(f"SELECT id, state FROM {parent}").to_dict("records")
        children = db.sql_to_df(
            f"SELECT {link}, epoch_no, merge FROM {TABLE_OF[child]}").to_dict("records")
        assert parents == [{"id": row.id, "state": "done"}]
        assert children == [{link: row.id, "epoch_no": 4, "merge": 0.25}]

    def test_journal_row_without_perf_row(self, db):
        orm.FeatureSelectionJournal(seq=1).save(db.session)
        assert db.sql_to_df("SELECT COUNT(*) AS n FROM feature_selection_journal_perf")["n"][0] == 0
        (entry,) = db.new_session().scalars(sa.select(orm.FeatureSelectionJournal)).all()
        assert entry.seq == 1 and entry.feature_selection is None

    def test_sql_keyword_names(self, db):
        orm.User(username="kw").save(db.session)
        orm.Benchmark(end=datetime.datetime(2024, 2, 3, 4, 5, 6)).save(db.session)
        orm.Model(group="g1").save(db.session)
        orm.Log(group="g2", text="t").save(db.session)
        assert db.sql_to_df('SELECT username FROM "user"')["username"].tolist() == ["kw"]
        assert db.sql_to_df('SELECT "end" FROM benchmark')["end"].tolist() == [
            "2024-02-03 04:05:06.000000"]
        assert db.sql_to_df('SELECT "group" FROM model')["group"].tolist() == ["g1"]
        s = db.new_session()
        assert s.scalars(sa.select(orm.Log.group).where(orm.Log.group == "g2")).all() == ["g2"]
        s.close()

    def test_json_columns_give_back_their_json_reading(self, db):
        row = orm.Disparity(protected_groups=("a", "b"), reference_groups={1: "one"},
                            group_categories=[None, True, 2.5, "x"])
        row.save(db.session)
        loaded = db.new_session().get(orm.Disparity, row.id)
        assert loaded.protected_groups == ["a", "b"]
        assert loaded.reference_groups == {"1": "one"}
        assert loaded.group_categories == [None, True, 2.5, "x"]

    def test_json_column_refuses_what_has_no_json_form(self, db):
        session = db.new_session()
        with pytest.raises(sa.exc.StatementError):
            orm.HyperparameterTuning(_bounds={1, 2}).save(session)
        session.rollback()
        session.close()

    def test_pickle_columns_rebuild_their_objects(self, db):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
        row = orm.Hyperparameter(name="h", value={"set": {1, 2}}, possible_values=frame)
        row.save(db.session)
        loaded = db.new_session().get(orm.Hyperparameter, row.id)
        assert loaded.value == {"set": {1, 2}}
        assert loaded.possible_values.equals(frame)
        journal = orm.FeatureSelectionJournal(training_subsampling=0.5,
                                              quality_subsampling={"k": 1})
        journal.save(db.session)
        back = db.new_session().get(orm.FeatureSelectionJournal, journal.id)
        assert (back.training_subsampling, back.quality_subsampling,
                back.disparity_subsampling) == (0.5, {"k": 1}, None)

    def test_texts_longer_than_their_width_are_kept_by_sqlite(self, db):
        row = orm.Dataset(parent_id="p" * 40, title="t" * 80)
        row.save(db.session)
        loaded = db.new_session().get(orm.Dataset, row.id)
        assert (loaded.parent_id, loaded.title) == ("p" * 40, "t" * 80)

    def test_dates_are_naive(self, db):
        when = datetime.datetime(2024, 3, 4, 5, 6, 7, 890)
        row = orm.Log(datetime=when, created=when)
        row.save(db.session)
        loaded = db.new_session().get(orm.Log, row.id)
        assert loaded.datetime == when and loaded.datetime.tzinfo is None
        assert loaded.updated is None

    @pytest.mark.parametrize("cls_name", CLASS_NAMES)
    def test_every_table_saves_and_loads(self, db, cls_name):
        check_saves_and_loads(db, cls_name)

    def test_rows_through_any_session(self, tmp_path):
        engine = sa.create_engine(f"sqlite:///{tmp_path / 'plain.db'}")
        orm.metadata.create_all(engine)
        with Session(engine) as session:
            orm.Blob(filename="f.csv", rows=3, column_names=["a"]).save(session)
        with Session(engine) as session:
            (blob,) = session.scalars(sa.select(orm.Blob)).all()
            assert (blob.filename, blob.rows, blob.column_names) == ("f.csv", 3, ["a"])
        engine.dispose()


def test_loading_the_schema_opens_nothing(run_python, tmp_path):
    proc = run_python("""
        import os, sys
        import quorl_shared.orm as orm
        print(len(orm.metadata.tables), "quorl_shared" in sys.modules, sorted(os.listdir(".")))
    """)
    assert proc.stdout.split() == ["18", "True", "[]"]
