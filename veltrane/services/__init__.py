"""Services: the user-facing roads over the coreset classes (fit, predict, save, load)."""
