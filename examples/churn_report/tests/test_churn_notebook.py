"""A result's summary card, shown by a real notebook kernel."""
import os
from pathlib import Path

import nbformat
from ipykernel.kernelspec import write_kernel_spec
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import AsyncKernelManager
from nbclient import NotebookClient

STAND_INS = str(Path(__file__).parent / "stand_ins")


def run_notebook(cells, workdir, env):
    """Run code cells in a kernel of this interpreter; return each cell's outputs."""
    specs = workdir / "kernels"
    write_kernel_spec(specs / "churn-test")  # runs sys.executable, whatever kernels the machine has
    km = AsyncKernelManager(kernel_name="churn-test",
                            kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(specs)]))
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    client = NotebookClient(nb, km=km, timeout=120, resources={"metadata": {"path": str(workdir)}})
    client.execute(env=env)
    return [cell.outputs for cell in nb.cells]


def test_card_in_a_notebook(tmp_path, db_url):
    env = dict(os.environ, QUORL_DB_ENGINE_URL=db_url,
               PYTHONPATH=os.pathsep.join(filter(None, [STAND_INS, os.environ.get("PYTHONPATH")])))
    shown, printed = run_notebook([
        "from churn_report import ChurnReport\n"
        "report = ChurnReport('b-example', 4, 1, 0.25)\n"
        "report",
        "print(report)",
    ], tmp_path, env)

    (display,) = [o for o in shown if o["output_type"] == "display_data"]
    html = display["data"]["text/html"]
    plain = display["data"]["text/plain"]
    for text in ["<caption>Churn Report</caption>", "b-example", "customers", "0.25"]:
        assert text in html
    # beside the HTML, the card as a console prints it
    for text in ["Churn Report", "b-example", "customers", "0.25"]:
        assert text in plain
    text = "".join(o["text"] for o in printed if o["output_type"] == "stream")
    assert "blob_id" in text and "b-example" in text and "0.25" in text
