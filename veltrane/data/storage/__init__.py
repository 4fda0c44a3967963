"""Storage: the router ``StorageManager`` and its back ends (local, S3, Azure blob and file share, GCS).

Names are imported from their module on first access, so importing this package loads no cloud client library.
"""

from veltrane._lazy import lazy_exports

__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "Storage": "storage",
        "StorageManager": "store_router",
        "StorageLocal": "local_store",
        "StorageAWS": "aws_store",
        "StorageAzureBlob": "azure_blob_store",
        "StorageAzureFile": "azure_file_store",
        "StorageGCP": "gcp_store",
    },
)
