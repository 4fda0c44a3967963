"""The README's tables of bench figures, made from bench/RESULTS.md (``python bench/_readme_tables.py``; ``make
bench`` runs it): the "When to use it" figures and the benchmark table.

Each README row names the RESULTS lines it stands for (patterns on their "what", a new line, and their "sizes"); its
figures, sizes, targets and result are read from those lines, so the README cannot say other than the table it cites.
A pattern that matches no line is an error: a renamed bench line must be named here again.
"""

import pathlib
import re
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "RESULTS.md"
README = ROOT / "README.md"
BEGIN = "<!-- bench table: made by bench/_readme_tables.py from bench/RESULTS.md; edit there, not here -->"
END = "<!-- end of bench table -->"
WIDTH = 120  # the README's line length
WHEN_BEGIN = "<!-- when to use it: made by bench/_readme_tables.py from bench/RESULTS.md; edit there, not here -->"
WHEN_END = "<!-- end of when to use it -->"

# "When to use it": (what the row shows, the quality lines' table and family) for the held-out excess of the tree's
# coreset and of a uniform sample of as many distinct rows, at each of SIZES distinct rows
EXCESS_ROWS = [
    ("2013 New York flights: logistic regression, late arrival", "flights LG"),
    ("the same: linear regression, arrival delay", "flights LR"),
    ("the same: boosted trees, late arrival", "flights DTC"),
    ("the same: boosted trees (XGBoost's defaults, 200 trees), arrival delay", "flights DTR"),
    ("the same with the aircraft's tail number (4,000 values): linear regression", "flights-tail LR"),
    ("the same with the tail number: logistic regression", "flights-tail LG"),
    ("the same: k-means (k = 10), numeric columns", "flights-num k=10 KM"),
    ("rare class (1 row in 100): logistic regression", "1:99 LG"),
    ("heavy tails (Student's t, 2 degrees of freedom): linear regression", "t(2) LR"),
    ("Gaussian rows, alike everywhere: logistic regression", "gauss LG"),
]
SIZES = (1000, 5000)
# (what the row shows, the tree_services lines' family): build + fit on the tree's coreset against one fit on every
# row, both on one core, and the quality of the two models
TIME_ROWS = [
    ("boosted trees, classification", "dtc"),
    ("boosted trees, regression", "dtr"),
    ("logistic regression", "lg"),
    ("linear regression", "lr"),
    ("k-means", "kmeans"),
    ("SVD", "svd"),
]

_Q = r"(?:k=\d+ )?(?:LG|LR|DTC|DTR|KM|SVD) m=\d+: tree / "  # a quality line's family and size
_HARD = r"^(t\(2\)|outliers|units|1:99|zipf|clusters) "  # the synthetic tables where a coreset must win
_ANY = r"^(gauss|t\(2\)|outliers|units|1:99|clusters|zipf) "

# (bench, what the row shows, its figures): figures are groups (printed apart by "; ") of patterns (each one figure,
# printed apart by " / "); a pattern matching several lines gives their range
ROWS = [
    (
        "quality",
        "tree coreset vs uniform sample, excess: LG / LR / DTC on heavy tails, outliers, mixed units, rare "
        "classes, Zipf text",
        [
            [
                _HARD + r"LG m=\d+: tree / uniform excess",
                _HARD + r"LR m=\d+: tree / uniform excess",
                _HARD + r"DTC m=\d+: tree / uniform excess",
            ]
        ],
    ),
    (
        "quality",
        "the same for k-means / SVD on heavy tails, outliers, unequal clusters; k-means from a common start",
        [
            [_HARD + r"(?:k=\d+ )?KM m=\d+: tree / uniform excess", _HARD + r"SVD m=\d+: tree / uniform excess"],
            [_HARD + r"(?:k=\d+ )?KM m=\d+: tree / uniform common-init excess"],
        ],
    ),
    (
        "quality",
        "the same on isotropic Gaussian rows: LG / LR / k-means / SVD; k-means from a common start",
        [
            [
                r"^gauss LG m=\d+: tree / uniform excess",
                r"^gauss LR m=\d+: tree / uniform excess",
                r"^gauss (?:k=\d+ )?KM m=\d+: tree / uniform excess",
                r"^gauss SVD m=\d+: tree / uniform excess",
            ],
            [r"^gauss (?:k=\d+ )?KM m=\d+: tree / uniform common-init excess"],
        ],
    ),
    (
        "quality",
        "merged tree vs one coreset of as many rows (4 leaves), every synthetic table",
        [[_ANY + _Q + r"plain (training-rows |common-init )?excess"]],
    ),
    ("quality", "rows asked / distinct rows, every family", [[r"rows asked / distinct rows"]]),
    (
        "quality",
        "public table, 2013 New York flights (text and numeric columns): tree vs uniform, excess LG / DTC "
        "late arrival, LR arrival delay, k-means / SVD on the numeric columns",
        [
            [
                r"^flights LG m=\d+: tree / uniform excess",
                r"^flights DTC m=\d+: tree / uniform excess",
                r"^flights LR m=\d+: tree / uniform excess",
                r"^flights-num (?:k=\d+ )?KM m=\d+: tree / uniform excess",
                r"^flights-num SVD m=\d+: tree / uniform excess",
            ]
        ],
    ),
    (
        "quality",
        "public table with many rare text values (the flights with the aircraft's tail number): tree vs "
        "uniform, excess LG / LR; seeds where the tree loses, LG / LR; boosted-tree regression (XGBoost's defaults) on "
        "the flights' and Zipf text's targets",
        [
            [r"^flights-tail LG m=\d+: tree / uniform excess", r"^flights-tail LR m=\d+: tree / uniform excess"],
            [r"^flights-tail LG m=\d+: seeds where", r"^flights-tail LR m=\d+: seeds where"],
            [r"^(flights|zipf) DTR m=\d+: tree / uniform excess"],
        ],
    ),
    (
        "quality",
        "a tree's coreset weights per class / rows it stands for, after updates and removals (LG, LR, DTC, DTR)",
        [[r"after changes$"]],
    ),
    (
        "quality",
        "the same, merged tree vs one coreset of as many rows",
        [[r"^flights(-num)? " + _Q + r"plain (training-rows |common-init )?excess"]],
    ),
    (
        "kmeans_pp",
        "weighted k-means++ seeding vs scikit-learn's `kmeans_plusplus`: time; potential (k = 8, 64)",
        [[r"^weighted k-means\+\+ / "], [r"^k-means\+\+ potential"]],
    ),
    (
        "sens_kmeans",
        "lightweight / practical (seeds given) sensitivity vs numpy; lightweight vs two sums over the rows (bandwidth)",
        [[r"^lightweight / numpy", r"^practical "], [r"bandwidth"]],
    ),
    (
        "sens_matrix",
        "`sensitivity_svd` vs `np.linalg.qr`; count sketch vs `np.add.at`",
        [[r"^sensitivity_svd / np.linalg.qr"], [r"^count_sketch / np.add.at"]],
    ),
    (
        "sens_matrix",
        "leaf sensitivity vs one `X.T @ X`: two-pass leverage / PCA / unified (2 classes, pilot fit)",
        [[r"^leverage_two_pass", r"^sensitivity_pca", r"^sensitivity_unified"]],
    ),
    (
        "sens_classification",
        "unified sensitivity vs the per-class bases (float64 / float32, rank-deficient rows)",
        [[r"dtype=None", r"dtype=float32"]],
    ),
    ("sens_classification", "LG coreset of 1 % vs `LogisticRegression` on all rows", [[r"^LG coreset 1%"]]),
    ("sens_svm", "`sensitivity_svm_kmeans` vs its numpy reference", [[r"^sensitivity_svm_kmeans"]]),
    (
        "coreset_base",
        "k-means coreset: median cost error vs uniform sampling; mean signed error (200 coresets) vs 1 %",
        [[r"^median \|rel cost err\|.*\n.*skewed"], [r"^\|mean signed rel err\|.*\n.*skewed"]],
    ),
    ("draw", "the sampling draw: 4 leaves on 4 threads vs in turn", [[r"4 leaves"]]),
    ("analytics", "row keys (str + MD5)", [[r"^row keys"]]),
    (
        "sql",
        "insert through `DataManagerSqlite` vs pandas `to_sql`; read by id vs one `IN` query",
        [[r"^insert "], [r"^get_by_index -> Dataset"]],
    ),
    (
        "hdf5",
        "write / read by node / read by id vs h5py; file size vs raw bytes",
        [[r"^write / ", r"^read by node / ", r"^read by id / "], [r"^file size"]],
    ),
    (
        "storage",
        "S3 through the router vs boto3 (file up / down; small objects up / down)",
        [[r"^local_to_storage / ", r"^storage_to_local / "], [r"^dump_bytes / ", r"^read_bytes / "]],
    ),
    ("storage_cloud", "Azure blob and GCS up / down vs their clients", [[r"^(azure blob|gcs) "]]),
    (
        "prep_engine",
        "one-hot / target-encoding / integer-coded one-hot road, time vs scikit-learn pipeline",
        [[r"^OHE: time", r"^TE: time", r"^OHE coded: time"]],
    ),
    (
        "prep_engine",
        "peak memory vs frame + output (one-hot, target encoding, coded one-hot)",
        [[r"^OHE: peak", r"^TE: peak", r"^OHE coded: peak"]],
    ),
    (
        "high_cardinality",
        "build with a 4,000-value text column vs without it: time (LG, LR, DTC)",
        [[r"^lg: build with", r"^lr: build with", r"^dtc: build with"]],
    ),
    (
        "high_cardinality",
        "the same, peak memory (LG, LR, DTC)",
        [[r"^lg: build peak", r"^lr: build peak", r"^dtc: build peak"]],
    ),
    (
        "text_table",
        "text columns: LG build + fit vs encoding + full fit; encode all rows; predict 3e5 rows; memory "
        "held by the built service",
        [[r"build \+ fit"], [r"^encode all rows"], [r"^predict "], [r"^memory kept"]],
    ),
    (
        "predict",
        "row-wise predict vs scikit-learn on the same coefficients: linear; logistic 2 / 5 classes (predict, proba)",
        [
            [r"^predict, linear"],
            [r"^predict, logistic, 2", r"^predict_proba, logistic, 2"],
            [r"^predict, logistic, 5", r"^predict_proba, logistic, 5"],
        ],
    ),
    ("busy_fits", "DTC / k-means fit with 8 busy processes vs idle", [[r"^dtc: ", r"^kmeans: "]]),
    (
        "leaf_layer",
        "leaf building, 4 workers vs 1; peak memory with the input doubled",
        [[r"n_jobs=4 / serial"], [r"^peak memory"]],
    ),
    (
        "tree_end_to_end",
        "logistic regression: build on 4 workers + fit vs fit on all rows; log-loss",
        [[r"^LR: build "], [r"^LR: held-out"]],
    ),
    (
        "tree_end_to_end",
        "k-means: build on 4 workers + fit vs fit on all rows; cost",
        [[r"^KMeans: build "], [r"^KMeans: cost"]],
    ),
    ("tree_end_to_end", "leaf building (logistic regression), 4 workers vs 1", [[r"^leaf building, 4 workers"]]),
    (
        "tree_end_to_end",
        "build peak memory growth vs 3 chunks + coreset (1e6 / 1e7 rows); 1e7 vs 1e6 rows",
        [[r"RSS growth vs 3 chunks.*\n1e\+06", r"RSS growth vs 3 chunks.*\n1e\+07"], [r"10M rows vs 1M"]],
    ),
    (
        "tree_services",
        "build + fit vs fit on all rows: DTC / DTR (1 core; 4 workers)",
        [[r"^dtc: build \+ fit vs", r"^dtr: build \+ fit vs"], [r"^dtc: build on 4", r"^dtr: build on 4"]],
    ),
    (
        "tree_services",
        "build + fit vs fit on all rows: LG / LR / k-means / SVD, 1 core",
        [[r"^lg: build \+ fit vs", r"^lr: build \+ fit vs", r"^kmeans: build \+ fit vs", r"^svd: build \+ fit vs"]],
    ),
    (
        "tree_services",
        "build + fit vs fit on all rows: LG / LR / k-means / SVD, 4 workers",
        [[r"^lg: build on 4", r"^lr: build on 4", r"^kmeans: build on 4", r"^svd: build on 4"]],
    ),
    (
        "tree_services",
        "4 workers vs 1, SQLite: LG / LR / k-means / SVD",
        [[r"^lg: .*\(SQLite\)", r"^lr: .*\(SQLite\)", r"^kmeans: .*\(SQLite\)", r"^svd: .*\(SQLite\)"]],
    ),
    (
        "tree_services",
        "4 workers vs 1, HDF5: LG / LR / k-means / SVD",
        [[r"^lg: .*\(HDF5\)", r"^lr: .*\(HDF5\)", r"^kmeans: .*\(HDF5\)", r"^svd: .*\(HDF5\)"]],
    ),
    (
        "tree_services",
        "quality vs all rows: LG, LR, k-means, SVD; DTC, DTR",
        [
            [r"^lg: 1 / accuracy", r"^lr: 1 / R2", r"^kmeans: k-means cost", r"^svd: reconstruction"],
            [r"^dtc: 1 / accuracy", r"^dtr: 1 / R2"],
        ],
    ),
    ("dt_services", "XGBoost through the DTC service, fit time vs all rows (enhancement 0 – 3)", [[r": time$"]]),
    ("dt_services", "held-out 1 − AUC vs all rows (coreset of 50,000 rows, enhancement 0 – 3)", [[r": 1 - AUC$"]]),
    (
        "refinement",
        "XGBoost / LightGBM refinement of every tree vs coreset training",
        [[r"^XGBoost refinement \(all\)", r"^LightGBM refinement \(all\)"]],
    ),
    (
        "refinement",
        "XGBoost / LightGBM refinement of the first 20 trees",
        [[r"^XGBoost refinement \(20\)", r"^LightGBM refinement \(20\)"]],
    ),
    (
        "weighted_estimators",
        "weighted array encoder vs `MultiLabelBinarizer` (dense / CSR)",
        [[r"^array encoder transform", r"^array encoder to CSR"]],
    ),
]


def read_results(path=RESULTS):
    """The lines of the RESULTS table as dicts (bench, what, sizes, ours, reference, ratio, target, result), in order,
    and its first paragraph (when and where it was written). ``ours`` and ``reference`` are the cells as printed,
    with their unit."""
    lines, note = [], ""
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("Written by"):
            note = line
        if not line.startswith("| ") or line.startswith(("| bench ", "|---")):
            continue
        raw = line.strip()[1:-1].split("|")
        cells = [c.strip() for c in raw]
        # a "what" may hold "|" itself: the other cells are counted from both ends
        lines.append(
            {
                "bench": cells[0],
                "what": "|".join(raw[1:-6]).strip(),
                "sizes": cells[-6],
                "ours": cells[-5],
                "reference": cells[-4],
                "ratio": float(cells[-3]),
                "target": cells[-2],
                "result": cells[-1],
            }
        )
    return lines, note


def _pattern_lines(results, bench, pattern):
    found = [
        r
        for r in results
        if r["bench"] == bench and r["result"] != "info" and re.search(pattern, r["what"] + "\n" + r["sizes"], re.M)
    ]
    if not found:
        raise ValueError(f"no line of bench/RESULTS.md for {bench}: {pattern!r}")
    return found


def _figure(lines):
    ratios = [r["ratio"] for r in lines]
    lo, hi = min(ratios), max(ratios)
    return f"{lo:.3f}" if lo == hi else f"{lo:.3f} – {hi:.3f}"


def _target(text):
    """ "≤ 0.333333" as "≤ 0.333": three significant digits."""
    sign, value = text.split()
    return f"{sign} {float(value):.3g}"


def _unique(values):
    return list(dict.fromkeys(values))


def row_cells(results, bench, what, figures):
    """The cells of one README row: bench, what, sizes, ratios, targets, result."""
    groups = [[_pattern_lines(results, bench, p) for p in group] for group in figures]
    ratio = "; ".join(" / ".join(_figure(lines) for lines in group) for group in groups)
    every = [r for group in groups for lines in group for r in lines]
    every = list({id(r): r for r in every}.values())
    sizes = "; ".join(_unique(r["sizes"] for r in every))
    targets = "; ".join(_unique(_target(r["target"]) for r in every))
    missed = [r for r in every if r["result"] == "MISSED"]
    if not missed:
        result = "met"
    elif len(missed) == len(every):
        result = "missed"
    else:
        several = len(_unique(r["sizes"] for r in every)) > 1
        result = f"{len(every) - len(missed)} of {len(every)} met; missed: " + ", ".join(
            f"{r['what']}{' (' + r['sizes'] + ')' if several else ''} {r['ratio']:.3f}" for r in missed
        )
    return [bench, what, sizes, ratio, targets, result]


def table(results=None):
    """The README's bench table (Markdown), between its two marker lines."""
    note = ""
    if results is None:
        results, note = read_results()
    out = [
        BEGIN,
        "",
        note.replace("Written by", "Measured by", 1),
        "",
        "| bench | what | sizes | ratio ours / reference | target | result |",
        "|---|---|---|---|---|---|",
    ]
    for bench, what, figures in ROWS:
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in row_cells(results, bench, what, figures)) + " |")
    return "\n".join(out + ["", END])


def _line(results, bench, what):
    """The one line of ``bench`` whose "what" is ``what``."""
    found = [r for r in results if r["bench"] == bench and r["what"] == what]
    if len(found) != 1:
        raise ValueError(f"{len(found)} lines of bench/RESULTS.md for {bench}: {what!r}, not one")
    return found[0]


def _value(cell):
    """The number of a cell as printed ("0.4311 s" -> 0.4311)."""
    return float(cell.split()[0])


def _percent(share):
    return f"{100 * share:.2g} %"


def _seconds(cell):
    return f"{_value(cell):.2g} s"


def _rows_and_columns(sizes):
    """ "2e+06 x 20" as "2,000,000 rows of 20 columns"."""
    rows, columns = sizes.split(" x ")
    return f"{float(rows):,.0f} rows of {columns} columns"


def when_to_use(results):
    """The figures of the README's "When to use it" (Markdown, without its marker lines)."""
    rows, falls = [], {"coreset": [], "uniform": []}
    for label, key in EXCESS_ROWS:
        excess = [_line(results, "quality", f"{key} m={m}: tree / uniform excess") for m in SIZES]
        rows.append(
            "| "
            + " | ".join([label] + [_percent(_value(r[side])) for r in excess for side in ("ours", "reference")])
            + " |"
        )
        for name, side in (("coreset", "ours"), ("uniform", "reference")):
            if _value(excess[-1][side]) > 0:  # an excess at or below none falls no number of times
                falls[name].append(_value(excess[0][side]) / _value(excess[-1][side]))
    sizes = " and ".join(f"{m:,}" for m in SIZES)
    head = " | ".join(f"{name}, {m:,} rows" for m in SIZES for name in ("coreset", "uniform sample"))
    first = _line(results, "tree_services", f"{TIME_ROWS[0][1]}: build + fit vs full fit")
    out = [
        textwrap.fill(
            "Held-out loss above the same model fitted on every row (the excess: 0 % is as good), for a coreset of "
            f"{sizes} distinct rows fitted with its weights scaled to mean 1 and for a uniform random sample of as "
            "many distinct rows fitted as `df.sample(n)` is (no weights), from 80,000 training rows (mean of 20 "
            "seeds; printed by bench/quality.py):",
            WIDTH,
        ),
        "",
        f"| table and model | {head} |",
        "|---" * (1 + 2 * len(SIZES)) + "|",
        *rows,
        "",
        textwrap.fill(
            f"From {SIZES[0]:,} to {SIZES[-1]:,} rows the coreset's excess falls {min(falls['coreset']):.1f} to "
            f"{max(falls['coreset']):.0f} times on these tables, the uniform sample's {min(falls['uniform']):.1f} to "
            f"{max(falls['uniform']):.1f} times.",
            WIDTH,
        ),
        "",
        textwrap.fill(
            f"Time on {_rows_and_columns(first['sizes'])} of synthetic numbers, one core, in CPU time of every thread "
            "of the process (the data manager's writer thread included): a tree built and a model fitted on its "
            "coreset of 20,000 rows against the same model fitted on every row, and the quality of the two models (1 "
            "/ accuracy and 1 / R² on held-out rows, k-means cost and reconstruction error on every row: lower is "
            "better; printed by bench/tree_services.py):",
            WIDTH,
        ),
        "",
        "| model | build + fit on the coreset | fit on every row | quality, coreset / every row |",
        "|---|---|---|---|",
    ]
    for label, family in TIME_ROWS:
        timed = _line(results, "tree_services", f"{family}: build + fit vs full fit")
        (loss,) = [
            r
            for r in results
            if r["bench"] == "tree_services"
            and r["result"] != "info"
            and re.match(rf"{family}: (1 / |k-means cost$|reconstruction error$)", r["what"])
        ]
        out.append(f"| {label} | {_seconds(timed['ours'])} | {_seconds(timed['reference'])} | {loss['ratio']:.3f} |")
    return "\n".join(out)


def readme_with_table(text):
    """``text`` (the README) with its tables of bench figures made again."""
    results, _ = read_results()
    for begin, end, made in ((WHEN_BEGIN, WHEN_END, "\n" + when_to_use(results) + "\n"), (BEGIN, END, None)):
        start, stop = text.index(begin), text.index(end) + len(end)
        text = text[:start] + (begin + "\n" + made + "\n" + end if made else table()) + text[stop:]
    return text


def main():
    text = README.read_text(encoding="utf-8")
    new = readme_with_table(text)
    if new != text:
        README.write_text(new, encoding="utf-8")
    print(f"{README.name}: bench tables {'written' if new != text else 'already up to date'}")


if __name__ == "__main__":
    main()
