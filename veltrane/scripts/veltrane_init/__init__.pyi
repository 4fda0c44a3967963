"""Type stub of the compiled module ``veltrane.scripts.veltrane_init``: its public names and signatures."""




