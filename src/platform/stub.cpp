// replaced by the backends
