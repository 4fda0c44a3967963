"""Weighted histograms of data summarised by a clustering sampler, and projection onto k-means centres."""

import numpy as np

__all__ = ["weighted_histogram", "per_feature_weighted_histograms", "proj"]


def weighted_histogram(X, algorithm, **kwargs):
    """Sum the weights of a sampler's rows per predicted cluster.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The data; a copy is handed to the sampler.
    algorithm : callable
        Builds the sampler from ``kwargs``. The sampler offers ``fit(X)``, then ``idxs`` (positions of
        the sampled rows), ``weights`` (one per sampled row) and ``predict(rows)`` (one non-negative
        integer cluster label per row).
    **kwargs
        Passed to ``algorithm`` unchanged.

    Returns
    -------
    ndarray of shape (largest predicted label + 1,)
        Entry j is the total weight of the sampled rows predicted into cluster j.
    """
    X = np.array(X)
    cmodel = algorithm(**kwargs)
    cmodel.fit(X)
    idxs = cmodel.idxs
    weights = cmodel.weights
    preds = cmodel.predict(X[idxs])
    return np.bincount(preds, weights=weights)


def per_feature_weighted_histograms(X, algorithm, **kwargs):
    """Make one weighted histogram per feature column, each from a sampler fitted on that column alone.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The data.
    algorithm : callable
        Builds the sampler from ``kwargs``, as `weighted_histogram` takes it.
    **kwargs
        Passed to ``algorithm`` unchanged.

    Returns
    -------
    ndarray of shape (n_features, longest length)
        Row j is the histogram of feature j, padded with zeros to the longest one.
    """
    X = np.array(X)
    hs = [weighted_histogram(feature[:, np.newaxis], algorithm, **kwargs) for feature in X.T]
    width = max((len(h) for h in hs), default=0)
    out = np.zeros((len(hs), width), dtype=np.float64)
    for i, h in enumerate(hs):
        out[i, : len(h)] = h
    return out


def proj(P, kmeans):
    """Replace every row of ``P`` by the centre of the cluster that ``kmeans`` assigns it to.

    Parameters
    ----------
    P : ndarray of shape (n_samples, n_features)
        The rows.
    kmeans : object
        A fitted k-means model: ``predict``, ``cluster_centers_`` and ``n_clusters``.

    Returns
    -------
    ndarray
        The centres, in the shape and dtype of ``P``; rows whose label lies outside
        ``0 .. kmeans.n_clusters - 1`` stay zero.
    """
    ind = np.asarray(kmeans.predict(P))
    P_tag = np.zeros_like(P)
    centers = kmeans.cluster_centers_
    for i in range(kmeans.n_clusters):
        P_tag[np.where(ind == i)] = centers[i]
    return P_tag
