"""Type stub of the compiled module ``veltrane.services._save_road``: its public names and signatures."""



class SaveRoadMixin:
    ...
