"""Type stub of the compiled module ``veltrane.services._build_road``: its public names and signatures."""



class BuildRoadMixin:
    ...
