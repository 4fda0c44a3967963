"""The public ``load`` of the service bases (`CoresetService`, `CoresetTreeService`): a saved service read back
through `CoresetServiceBase._load`, as the class it is called on."""

from veltrane.services._docblocks import fill_doc

__all__ = ["LoadMixin"]


class LoadMixin:
    """Offers ``load`` to a service base."""

    @classmethod
    @fill_doc
    def load(
        cls,
        dir_path,
        name: str = None,
        *,
        data_manager=None,
        working_directory=None,
        model_cls=None,
        function_modules=None,
    ):
        """Load a service saved by :meth:`save`: the newest committed save of exactly that name.

        Unpickling the saved model runs code: load only saves you trust.

        Parameters
        ----------
        {load}

        Returns
        -------
        CoresetServiceBase
            The loaded service, of the class ``load`` is called on.

        {load_raises}
        """
        return cls._load(
            dir_path,
            name,
            data_manager=data_manager,
            working_directory=working_directory,
            model_cls=model_cls,
            function_modules=function_modules,
        )
