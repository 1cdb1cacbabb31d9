import qelnativeclient


def test_module_imports():
    assert qelnativeclient.__name__ == "qelnativeclient"
    assert qelnativeclient.__version__ == "1.1.20"
