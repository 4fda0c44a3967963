"""Benchmarks of the Azure blob and Google Cloud Storage back ends against local emulators.

200 MB goes up and down through the back end and through the client library called directly (the same client
calls the back end makes), against Azurite (installed by `make install` beside the virtual environment) and
gcp-storage-emulator, both started here on 127.0.0.1 in their own processes. Prints ratios ours / reference;
the target is ratio <= 1.15 for every row. Azure file shares have no emulator and are not timed.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from _timing import best_of, pinned_blas, report

SIZE = 200 * 1024 * 1024
TARGET = 1.15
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


def report_rows(rows):
    for name, ours, ref in rows:
        report(name, f"{SIZE >> 20} MB", ours, ref, target=TARGET)


def bench_blob(data, local, tmp):
    from azure.storage.blob import BlobServiceClient

    from veltrane.configuration import VeltraneConfiguration
    from veltrane.data.storage.azure_blob_store import StorageAzureBlob

    port = free_port()
    binary = Path(sys.prefix) / "azurite" / "node_modules" / ".bin" / "azurite-blob"
    proc = start([str(binary), "--blobHost", "127.0.0.1", "--blobPort", str(port), "--inMemoryPersistence",
                  "--skipApiVersionCheck", "--loose", "--silent"], port, tmp)
    try:
        cs = (f"DefaultEndpointsProtocol=http;AccountName={ACCOUNT};AccountKey={KEY};"
              f"BlobEndpoint=http://127.0.0.1:{port}/{ACCOUNT};")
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

        return [
            ("azure blob dump_bytes / upload_blob", best_of(lambda: ours.dump_bytes(data, address)),
             best_of(lambda: blob.upload_blob(data, overwrite=True))),
            ("azure blob read_bytes / download readall", best_of(lambda: ours.read_bytes(address)),
             best_of(lambda: blob.download_blob().readall())),
            ("azure blob local_to_storage / upload file", best_of(lambda: ours.local_to_storage(local, address)),
             best_of(raw_upload_file)),
            ("azure blob storage_to_local / readinto", best_of(lambda: fresh_download(ours, address, tmp)),
             best_of(raw_download_file)),
        ]
    finally:
        proc.terminate()
        proc.wait()


def bench_gcs(data, local, tmp, monkey_credentials):
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import storage

    from veltrane.configuration import VeltraneConfiguration
    from veltrane.data.storage import gcp_store

    port = free_port()
    proc = start([sys.executable, "-m", "gcp_storage_emulator", "start", "--host", "127.0.0.1", "--port", str(port),
                  "--in-memory", "--quiet"], port, tmp)
    os.environ["STORAGE_EMULATOR_HOST"] = f"http://127.0.0.1:{port}"
    try:
        monkey_credentials(gcp_store, AnonymousCredentials)
        VeltraneConfiguration(config_dict={"gcp": {"quota_project_id": "bench", "client_id": "x",
                                                   "client_secret": "x", "refresh_token": "x"}})
        raw = storage.Client(project="bench", credentials=AnonymousCredentials())
        bucket = "bench" + uuid.uuid4().hex[:8]
        raw.create_bucket(bucket)
        ours, blob = gcp_store.StorageGCP(), raw.bucket(bucket).blob("big.bin")
        address = f"gs://{bucket}/big.bin"

        return [
            ("gcs dump_bytes / upload_from_string", best_of(lambda: ours.dump_bytes(data, address), 2),
             best_of(lambda: blob.upload_from_string(data), 2)),
            ("gcs read_bytes / download_as_bytes", best_of(lambda: ours.read_bytes(address), 2),
             best_of(lambda: blob.download_as_bytes(), 2)),
            ("gcs local_to_storage / upload_from_filename", best_of(lambda: ours.local_to_storage(local, address), 2),
             best_of(lambda: blob.upload_from_filename(local), 2)),
            ("gcs storage_to_local / download_to_filename", best_of(lambda: fresh_download(ours, address, tmp), 2),
             best_of(lambda: blob.download_to_filename(os.path.join(tmp, "raw.bin")), 2)),
        ]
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
