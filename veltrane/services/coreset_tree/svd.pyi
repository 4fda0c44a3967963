"""Type stub of the compiled module ``veltrane.services.coreset_tree.svd``: its public names and signatures."""

from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

class CoresetTreeServiceSVD(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    ...
