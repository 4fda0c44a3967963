"""Benchmarks of the Azure blob and Google Cloud Storage back ends against local emulators.

200 MB goes up and down through the back end and through the client library called directly (the same client
calls the back end makes), against Azurite (installed by `make install` beside the virtual environment) and
gcp-storage-emulator, both started here on 127.0.0.1 in their own processes. Prints ratios ours / reference;
the target is ratio <= 1.15 for every row. Azure file shares have no emulator and are not timed.

Both sides of a row make the same data requests (the back end adds at most a few small ones: the existence test
of `storage_to_local`), so a row measures the emulator's and the disk's noise as much as the code: the two sides
run in turns, best of REPEAT each, and the machine's load is printed with every row.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from _timing import best_of_pair, load_note, pinned_blas, report

SIZE = 200 * 1024 * 1024
TARGET = 1.15
REPEAT = 5
ACCOUNT = "devstoreaccount1"
KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="  # emulator's


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(cmd, port, cwd):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError("emulator did not start: " + " ".join(cmd))


def fresh_download(store, address, tmp):
    """`storage_to_local` into a path that holds nothing yet (an existing copy is never downloaded again)."""
    target = os.path.join(tmp, "ours.bin")
    if os.path.exists(target):
        os.unlink(target)
    store.storage_to_local(address, target)


def timed_rows(cases):
    """(name, best of ours, best of the reference) of each (name, ours, reference) case, the two run in turns."""
    return [(name,) + best_of_pair(ours, ref, REPEAT) for name, ours, ref in cases]


def report_rows(rows):
    for name, ours, ref in rows:
        report(name, f"{SIZE >> 20} MB" + load_note(), ours, ref, target=TARGET)


def bench_blob(data, local, tmp):
    from azure.storage.blob import BlobServiceClient

    from veltrane.configuration import VeltraneConfiguration
    from veltrane.data.storage.azure_blob_store import StorageAzureBlob

    port = free_port()
    binary = Path(sys.prefix) / "azurite" / "node_modules" / ".bin" / "azurite-blob"
    proc = start(
        [
            str(binary),
            "--blobHost",
            "127.0.0.1",
            "--blobPort",
            str(port),
            "--inMemoryPersistence",
            "--skipApiVersionCheck",
            "--loose",
            "--silent",
        ],
        port,
        tmp,
    )
    try:
        cs = (
            f"DefaultEndpointsProtocol=http;AccountName={ACCOUNT};AccountKey={KEY};"
            f"BlobEndpoint=http://127.0.0.1:{port}/{ACCOUNT};"
        )
        VeltraneConfiguration(azure__storage_connection_string=cs)
        raw = BlobServiceClient.from_connection_string(cs)
        container = "bench" + uuid.uuid4().hex[:8]
        raw.create_container(container)
        ours, blob = StorageAzureBlob(), raw.get_blob_client(container, "big.bin")
        address = f"http://{ACCOUNT}.blob.core.windows.net/{container}/big.bin"

        def raw_upload_file():
            with open(local, "rb") as f:
                blob.upload_blob(f, overwrite=True)

        def raw_download_file():
            with open(os.path.join(tmp, "raw.bin"), "wb") as f:
                blob.download_blob().readinto(f)

        return timed_rows(
            [
                (
                    "azure blob dump_bytes / upload_blob",
                    lambda: ours.dump_bytes(data, address),
                    lambda: blob.upload_blob(data, overwrite=True),
                ),
                (
                    "azure blob read_bytes / download readall",
                    lambda: ours.read_bytes(address),
                    lambda: blob.download_blob().readall(),
                ),
                (
                    "azure blob local_to_storage / upload file",
                    lambda: ours.local_to_storage(local, address),
                    raw_upload_file,
                ),
                (
                    "azure blob storage_to_local / readinto",
                    lambda: fresh_download(ours, address, tmp),
                    raw_download_file,
                ),
            ]
        )
    finally:
        proc.terminate()
        proc.wait()


def bench_gcs(data, local, tmp, monkey_credentials):
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import storage

    from veltrane.configuration import VeltraneConfiguration
    from veltrane.data.storage import gcp_store

    port = free_port()
    proc = start(
        [
            sys.executable,
            "-m",
            "gcp_storage_emulator",
            "start",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--in-memory",
            "--quiet",
        ],
        port,
        tmp,
    )
    os.environ["STORAGE_EMULATOR_HOST"] = f"http://127.0.0.1:{port}"
    try:
        monkey_credentials(gcp_store, AnonymousCredentials)
        VeltraneConfiguration(
            config_dict={
                "gcp": {"quota_project_id": "bench", "client_id": "x", "client_secret": "x", "refresh_token": "x"}
            }
        )
        raw = storage.Client(project="bench", credentials=AnonymousCredentials())
        bucket = "bench" + uuid.uuid4().hex[:8]
        raw.create_bucket(bucket)
        ours, blob = gcp_store.StorageGCP(), raw.bucket(bucket).blob("big.bin")
        address = f"gs://{bucket}/big.bin"

        return timed_rows(
            [
                (
                    "gcs dump_bytes / upload_from_string",
                    lambda: ours.dump_bytes(data, address),
                    lambda: blob.upload_from_string(data),
                ),
                (
                    "gcs read_bytes / download_as_bytes",
                    lambda: ours.read_bytes(address),
                    lambda: blob.download_as_bytes(),
                ),
                (
                    "gcs local_to_storage / upload_from_filename",
                    lambda: ours.local_to_storage(local, address),
                    lambda: blob.upload_from_filename(local),
                ),
                (
                    "gcs storage_to_local / download_to_filename",
                    lambda: fresh_download(ours, address, tmp),
                    lambda: blob.download_to_filename(os.path.join(tmp, "raw.bin")),
                ),
            ]
        )
    finally:
        proc.terminate()
        proc.wait()


def anonymous(module, credentials_cls):
    class _Credentials:
        @staticmethod
        def from_authorized_user_info(info):
            return credentials_cls()

    module.Credentials = _Credentials


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp, pinned_blas():
        os.chdir(tmp)
        os.environ["HOME"] = tmp  # no configuration file of the user's
        data = os.urandom(SIZE)
        local = os.path.join(tmp, "local.bin")
        with open(local, "wb") as f:
            f.write(data)
        report_rows(bench_blob(data, local, tmp))
        report_rows(bench_gcs(data, local, tmp, anonymous))
