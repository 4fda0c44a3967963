"""Benchmarks of the storage router on S3: the router against boto3 called directly, in the same run.

moto's S3 server runs in a child process on 127.0.0.1 (fake credentials, no other network). Cases:

- a 200 MB file: ``local_to_storage`` against ``upload_file``, ``storage_to_local`` against ``download_file``;
- 2,000 objects of 4 KiB: ``dump_bytes`` against ``put_object``, ``read_bytes`` against ``get_object`` + read.

Prints the best of several repeats for both sides (run alternately, so both see the same load) and the ratio
ours / boto3 (target: at most 1.15: the router adds no copy of the data and no request per object on these roads).
The router's own cost per call (no request) is given for information.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from _timing import best_of, best_of_pair, load_note, pinned_blas, report

TARGET = 1.15
BIG_MB = 200
N_SMALL = 2000
SMALL_BYTES = 4096


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto():
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    url = "http://127.0.0.1:%d" % port
    for _ in range(200):
        try:
            urllib.request.urlopen(url + "/moto-api/", timeout=1)
            return proc, url
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("moto server did not start")


def main():
    proc, url = start_moto()
    os.environ.update(
        AWS_ACCESS_KEY_ID="testing",
        AWS_SECRET_ACCESS_KEY="testing",
        AWS_DEFAULT_REGION="us-east-1",
        AWS_ENDPOINT_URL_S3=url,
        AWS_EC2_METADATA_DISABLED="true",
        AWS_CONFIG_FILE=os.devnull,
        AWS_SHARED_CREDENTIALS_FILE=os.devnull,
        NO_PROXY="127.0.0.1",
        VELTRANE_AWS__ACCESS_KEY_ID="testing",
        VELTRANE_AWS__SECRET_ACCESS_KEY="testing",
        VELTRANE_AWS__REGION="us-east-1",
    )
    import boto3

    from veltrane.data.storage.store_router import StorageManager

    work = tempfile.mkdtemp(prefix="veltrane-bench-")
    try:
        client = boto3.client("s3")
        client.create_bucket(Bucket="bench")
        router = StorageManager()
        router.exists("s3://bench/")  # create the back end outside the timings

        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(BIG_MB):
                f.write(os.urandom(1 << 20))
        out = os.path.join(work, "out.bin")

        def fresh(fn):
            def run():
                if os.path.exists(out):
                    os.unlink(out)
                fn()

            return run

        size = f"{BIG_MB} MB file"
        ours, ref = best_of_pair(
            lambda: router.local_to_storage(big, "s3://bench/big/ours.bin"),
            lambda: client.upload_file(big, "bench", "big/ref.bin"),
            repeat=5,
        )
        report("local_to_storage / upload_file", size + load_note(), ours, ref, target=TARGET)
        ours, ref = best_of_pair(
            fresh(lambda: router.storage_to_local("s3://bench/big/ours.bin", out)),
            fresh(lambda: client.download_file("bench", "big/ref.bin", out)),
            repeat=3,
        )
        report("storage_to_local / download_file", size + load_note(), ours, ref, target=TARGET)

        # what the router adds to a call: argument conversion and checks, the path-form tests, one lookup
        backend = router.storages["aws"]
        n = 100_000
        ours = best_of(lambda: [router.is_absolute("s3://bench/k") for _ in range(n)])
        ref = best_of(lambda: [backend.is_absolute("s3://bench/k") for _ in range(n)])
        report("router.is_absolute / back end's, per call", "no request", ours / n * 1e6, ref / n * 1e6, unit="us")

        payload = os.urandom(SMALL_BYTES)
        keys = ["small/%05d.bin" % i for i in range(N_SMALL)]
        paths = ["s3://bench/" + k for k in keys]

        def ours_put():
            for p in paths:
                router.dump_bytes(payload, p)

        def ref_put():
            for k in keys:
                client.put_object(Bucket="bench", Key=k, Body=payload)

        def ours_get():
            for p in paths:
                router.read_bytes(p).read()

        def ref_get():
            for k in keys:
                client.get_object(Bucket="bench", Key=k)["Body"].read()

        size = f"{N_SMALL} x {SMALL_BYTES // 1024} KiB"
        ours, ref = best_of_pair(ours_put, ref_put, repeat=4)
        report("dump_bytes / put_object", size + load_note(), ours, ref, target=TARGET)
        ours, ref = best_of_pair(ours_get, ref_get, repeat=4)
        report("read_bytes / get_object().read()", size + load_note(), ours, ref, target=TARGET)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    with pinned_blas():
        main()
