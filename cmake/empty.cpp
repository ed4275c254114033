// Stands in while a library has no sources of its own yet.
