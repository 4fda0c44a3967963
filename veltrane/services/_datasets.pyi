"""Type stub of the compiled module ``veltrane.services._datasets``: its public names and signatures."""



class DatasetsMixin:
    ...
