// probe exports
