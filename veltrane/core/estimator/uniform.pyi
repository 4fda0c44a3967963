"""Type stub of the compiled module ``veltrane.core.estimator.uniform``: its public names and signatures."""




