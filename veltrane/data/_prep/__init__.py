"""The preprocessing engine's own modules: the weighted column statistics, the missing and infinite values, the
column road over a frame and the application of a fitted encoding."""
